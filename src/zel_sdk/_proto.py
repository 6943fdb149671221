"""The exposition's messages, described at import from ``exposition.proto``.

The schema is read into a ``FileDescriptorProto`` by a reader of the proto2
subset it is written in (messages, enums, optional and repeated fields,
``[packed = true]``, imports of the protobuf runtime's own files), added to a
descriptor pool of this module's own (so no other copy of the same names in
the process, the default pool's included, can clash with it), and its message
classes are made by the protobuf runtime, which does all the encoding.
Anything else in the schema is refused with the line it is on.
"""

from __future__ import annotations

import importlib
import os
import re
from types import SimpleNamespace
from typing import Any, Dict, Iterator, List, Optional, Tuple

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

__all__ = ["SCHEMA_PATH", "delimited", "file_descriptor", "messages", "parse"]

#: The schema file, beside this module.
SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exposition.proto")

_Field = descriptor_pb2.FieldDescriptorProto
_SCALARS = {
    "double": _Field.TYPE_DOUBLE,
    "float": _Field.TYPE_FLOAT,
    "int64": _Field.TYPE_INT64,
    "uint64": _Field.TYPE_UINT64,
    "int32": _Field.TYPE_INT32,
    "fixed64": _Field.TYPE_FIXED64,
    "fixed32": _Field.TYPE_FIXED32,
    "bool": _Field.TYPE_BOOL,
    "string": _Field.TYPE_STRING,
    "bytes": _Field.TYPE_BYTES,
    "uint32": _Field.TYPE_UINT32,
    "sfixed32": _Field.TYPE_SFIXED32,
    "sfixed64": _Field.TYPE_SFIXED64,
    "sint32": _Field.TYPE_SINT32,
    "sint64": _Field.TYPE_SINT64,
}
_LABELS = {"optional": _Field.LABEL_OPTIONAL, "repeated": _Field.LABEL_REPEATED, "required": _Field.LABEL_REQUIRED}
_TOKEN = re.compile(
    r"""(?P<space>\s+)|(?P<comment>//[^\n]*|/\*.*?\*/)|(?P<string>"[^"\\\n]*")|"""
    r"""(?P<word>[A-Za-z_][A-Za-z0-9_.]*)|(?P<number>-?[0-9]+)|(?P<symbol>[{};=\[\]])""",
    re.S,
)


class SchemaError(ValueError):
    """The schema uses something the reader does not know, or is malformed."""


class _Tokens:
    def __init__(self, text: str, name: str) -> None:
        self.name = name
        self.items: List[Tuple[str, str, int]] = []
        position, line = 0, 1
        while position < len(text):
            found = _TOKEN.match(text, position)
            if found is None:
                raise SchemaError("%s:%d: cannot read %r" % (name, line, text[position : position + 20]))
            kind = found.lastgroup or ""
            value = found.group()
            if kind not in ("space", "comment"):
                self.items.append((kind, value, line))
            line += value.count("\n")
            position = found.end()
        self.position = 0

    def peek(self) -> Tuple[str, str, int]:
        if self.position < len(self.items):
            return self.items[self.position]
        return ("end", "", self.items[-1][2] if self.items else 1)

    def take(self, kind: Optional[str] = None, value: Optional[str] = None) -> str:
        found_kind, found, line = self.peek()
        if (kind is not None and found_kind != kind) or (value is not None and found != value) or found_kind == "end":
            wanted = value or kind or "more"
            raise SchemaError("%s:%d: expected %s, found %r" % (self.name, line, wanted, found or "the end"))
        self.position += 1
        return found

    def fail(self, message: str) -> SchemaError:
        return SchemaError("%s:%d: %s" % (self.name, self.peek()[2], message))


def parse(text: str, name: str = "exposition.proto") -> descriptor_pb2.FileDescriptorProto:
    """The ``FileDescriptorProto`` of a proto2 schema (names not yet resolved
    to messages or enums of other files: see ``file_descriptor``)."""
    tokens = _Tokens(text, name)
    result = descriptor_pb2.FileDescriptorProto(name=name)
    if tokens.peek()[1] == "syntax":
        tokens.take()
        tokens.take("symbol", "=")
        syntax = tokens.take("string").strip('"')
        if syntax != "proto2":
            raise tokens.fail("only proto2 is read, not %s" % syntax)
        tokens.take("symbol", ";")
    while tokens.peek()[0] != "end":
        keyword = tokens.take("word")
        if keyword == "package":
            result.package = tokens.take("word")
            tokens.take("symbol", ";")
        elif keyword == "import":
            result.dependency.append(tokens.take("string").strip('"'))
            tokens.take("symbol", ";")
        elif keyword == "message":
            _message(tokens, result.message_type.add())
        elif keyword == "enum":
            _enum(tokens, result.enum_type.add())
        else:
            tokens.position -= 1
            raise tokens.fail("%r is not read here" % keyword)
    return result


def _message(tokens: _Tokens, message: descriptor_pb2.DescriptorProto) -> None:
    message.name = tokens.take("word")
    tokens.take("symbol", "{")
    while tokens.peek()[1] != "}":
        keyword = tokens.take("word")
        if keyword == "message":
            _message(tokens, message.nested_type.add())
        elif keyword == "enum":
            _enum(tokens, message.enum_type.add())
        elif keyword in _LABELS:
            field = message.field.add(label=_LABELS[keyword])
            kind = tokens.take("word")
            if kind in _SCALARS:
                field.type = _SCALARS[kind]
            else:
                field.type_name = kind  # resolved once every name is known
            field.name = tokens.take("word")
            tokens.take("symbol", "=")
            field.number = int(tokens.take("number"))
            if tokens.peek()[1] == "[":
                tokens.take()
                option = tokens.take("word")
                tokens.take("symbol", "=")
                value = tokens.take()
                if option != "packed" or value not in ("true", "false"):
                    raise tokens.fail("option %s = %s is not read here" % (option, value))
                if keyword != "repeated" or kind not in _SCALARS or kind in ("string", "bytes"):
                    raise tokens.fail("only repeated numbers can be packed")
                field.options.packed = value == "true"
                tokens.take("symbol", "]")
            tokens.take("symbol", ";")
        else:
            tokens.position -= 1
            raise tokens.fail("%r is not read in a message" % keyword)
    tokens.take("symbol", "}")


def _enum(tokens: _Tokens, enum: descriptor_pb2.EnumDescriptorProto) -> None:
    enum.name = tokens.take("word")
    tokens.take("symbol", "{")
    while tokens.peek()[1] != "}":
        enum.value.add(name=tokens.take("word"))
        tokens.take("symbol", "=")
        enum.value[-1].number = int(tokens.take("number"))
        tokens.take("symbol", ";")
    tokens.take("symbol", "}")


def _declared(prefix: str, messages: Any, enums: Any) -> Iterator[Tuple[str, bool]]:
    """``(full name, is_message)`` of every message and enum declared under ``prefix``."""
    for enum in enums:
        yield prefix + "." + enum.name, False
    for message in messages:
        name = prefix + "." + message.name
        yield name, True
        yield from _declared(name, message.nested_type, message.enum_type)


def _dependencies(schema: descriptor_pb2.FileDescriptorProto) -> List[descriptor_pb2.FileDescriptorProto]:
    """The protobuf runtime's own files that ``schema`` imports (``google/protobuf/*.proto``)."""
    found = []
    for path in schema.dependency:
        match = re.fullmatch(r"google/protobuf/([a-z_]+)\.proto", path)
        if match is None:
            raise SchemaError("%s: only the protobuf runtime's own files can be imported, not %s" % (schema.name, path))
        module = importlib.import_module("google.protobuf.%s_pb2" % match.group(1))
        found.append(descriptor_pb2.FileDescriptorProto.FromString(module.DESCRIPTOR.serialized_pb))
    return found


def file_descriptor(
    text: str, name: str = "exposition.proto"
) -> Tuple[descriptor_pb2.FileDescriptorProto, List[descriptor_pb2.FileDescriptorProto]]:
    """``(schema, dependencies)``: the schema's descriptor with every type name
    resolved (to ``.package.Name``), and the descriptors of the files it imports."""
    schema = parse(text, name)
    dependencies = _dependencies(schema)
    known: Dict[str, bool] = dict(_declared("." + schema.package, schema.message_type, schema.enum_type))
    for dependency in dependencies:
        known.update(_declared("." + dependency.package, dependency.message_type, dependency.enum_type))

    def resolve(scope: str, messages: Any) -> None:
        for message in messages:
            inner = scope + "." + message.name
            for field in message.field:
                if field.type_name and not field.HasField("type"):
                    field.type_name = _resolve(field.type_name, inner, known, schema.name)
                    field.type = _Field.TYPE_MESSAGE if known[field.type_name] else _Field.TYPE_ENUM
            resolve(inner, message.nested_type)

    resolve("." + schema.package, schema.message_type)
    return schema, dependencies


def _resolve(name: str, scope: str, known: Dict[str, bool], file: str) -> str:
    # As protoc does: the innermost enclosing scope that declares it.
    while True:
        candidate = scope + "." + name
        if candidate in known:
            return candidate
        if not scope:
            raise SchemaError("%s: unknown type %s" % (file, name))
        scope = scope.rpartition(".")[0]


_messages: List[SimpleNamespace] = []


def messages() -> SimpleNamespace:
    """The message classes of the schema by name, and its enums' values
    (``messages().MetricFamily``, ``messages().HISTOGRAM``), made once."""
    if not _messages:
        with open(SCHEMA_PATH, encoding="utf-8") as source:
            schema, dependencies = file_descriptor(source.read())
        pool = descriptor_pool.DescriptorPool()
        for dependency in dependencies:
            pool.AddSerializedFile(dependency.SerializeToString())
        pool.AddSerializedFile(schema.SerializeToString())
        found: Dict[str, Any] = {}
        for message in schema.message_type:
            found[message.name] = _message_class(pool.FindMessageTypeByName(schema.package + "." + message.name))
        for enum in schema.enum_type:
            for value in enum.value:
                found[value.name] = value.number
        found["Timestamp"] = _message_class(pool.FindMessageTypeByName("google.protobuf.Timestamp"))
        _messages.append(SimpleNamespace(**found))
    return _messages[0]


def _message_class(descriptor: Any) -> Any:
    return message_factory.GetMessageClass(descriptor)


def delimited(payload: bytes) -> bytes:
    """``payload`` preceded by its length as a varint: one message of a delimited stream."""
    size = len(payload)
    head = bytearray()
    while size > 0x7F:
        head.append(0x80 | (size & 0x7F))
        size >>= 7
    head.append(size)
    return bytes(head) + payload
