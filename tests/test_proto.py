"""The exposition's schema, read at import into the protobuf runtime's descriptors."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest
from helpers import missing

pytest.importorskip("google.protobuf")

from google.protobuf import descriptor_pb2  # noqa: E402
from google.protobuf.internal.decoder import _DecodeVarint32  # noqa: E402

from zel_sdk import _proto  # noqa: E402


def normalised(schema):
    copy = descriptor_pb2.FileDescriptorProto.FromString(schema.SerializeToString())
    copy.ClearField("syntax")
    for message in copy.message_type:
        for field in message.field:
            field.ClearField("json_name")
    return copy


def test_the_schema_reads_as_protoc_compiles_it(tmp_path):
    protoc = shutil.which("protoc")
    if protoc is None:
        # .ci/run installs Debian's protobuf-compiler on the machine; the sid chroot has none.
        if sys.version_info >= (3, 14):
            pytest.skip("protoc is not installed (the sid chroot has none)")
        missing("protoc is not installed (apt-get install protobuf-compiler)")
    include = next(
        (path for path in ("/usr/include", "/usr/local/include") if os.path.exists(path + "/google/protobuf/timestamp.proto")),
        None,
    )
    if include is None:
        pytest.skip("protoc has no google/protobuf/timestamp.proto")
    folder = os.path.dirname(_proto.SCHEMA_PATH)
    out = tmp_path / "set.bin"
    subprocess.run(
        [protoc, "-I", folder, "-I", include, "--descriptor_set_out=%s" % out, os.path.basename(_proto.SCHEMA_PATH)],
        check=True,
    )
    (compiled,) = [f for f in descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes()).file]
    with open(_proto.SCHEMA_PATH, encoding="utf-8") as source:
        read, dependencies = _proto.file_descriptor(source.read())
    assert normalised(read) == normalised(compiled)
    assert [d.name for d in dependencies] == ["google/protobuf/timestamp.proto"]


SCHEMA = """
syntax = "proto2";
package t.demo;
import "google/protobuf/timestamp.proto";
enum Kind { A = 0; B = 7; }
message Outer {
  message Inner { optional sint64 n = 1; }
  optional Inner inner = 1;  // nested, found from the field's scope
  repeated sint64 deltas = 2 [packed = true];
  optional Kind kind = 3;
  optional google.protobuf.Timestamp at = 4;
  /* a comment
     over lines */
  repeated Outer children = 5;
}
"""


def test_names_resolve_to_messages_and_enums():
    schema, _ = _proto.file_descriptor(SCHEMA, "demo.proto")
    (outer,) = schema.message_type
    fields = {field.name: field for field in outer.field}
    Field = descriptor_pb2.FieldDescriptorProto
    assert (fields["inner"].type, fields["inner"].type_name) == (Field.TYPE_MESSAGE, ".t.demo.Outer.Inner")
    assert (fields["kind"].type, fields["kind"].type_name) == (Field.TYPE_ENUM, ".t.demo.Kind")
    assert fields["at"].type_name == ".google.protobuf.Timestamp"
    assert fields["children"].label == Field.LABEL_REPEATED and fields["deltas"].options.packed
    assert [(v.name, v.number) for v in schema.enum_type[0].value] == [("A", 0), ("B", 7)]


@pytest.mark.parametrize(
    "text, message",
    [
        ('syntax = "proto3";', "only proto2"),
        ("message M { optional Missing m = 1; }", "unknown type Missing"),
        ("message M { map<string, string> m = 1; }", "demo.proto:1: cannot read"),
        ("message M {\n  optional int64 n = 1 [default = 3];\n}", "demo.proto:2: option default"),
        ("message M { optional string s = 1 [packed = true]; }", "only repeated numbers"),
        ("service S {}", "'service' is not read here"),
        ("message M { oneof o { int64 a = 1; } }", "'oneof' is not read in a message"),
        ('import "other/file.proto";', "only the protobuf runtime's own files"),
        ("message M { optional int64 n = 1 }", "expected ;"),
        ("message M {", "found 'the end'"),
        ("message M { optional int64 n = 1; } @", "cannot read '@'"),
    ],
)
def test_what_the_reader_does_not_know_is_refused_with_its_line(text, message):
    with pytest.raises(_proto.SchemaError, match=re.escape(message)):
        _proto.file_descriptor(text, "demo.proto")


def test_messages_live_in_a_pool_of_their_own():
    # The same names already in the default pool (another copy of the schema
    # compiled into the program) clash with nothing.
    script = textwrap.dedent(
        """
        from google.protobuf import descriptor_pool, timestamp_pb2
        from zel_sdk import _proto
        with open(_proto.SCHEMA_PATH) as source:
            schema, _ = _proto.file_descriptor(source.read())
        descriptor_pool.Default().AddSerializedFile(schema.SerializeToString())
        m = _proto.messages()
        family = m.MetricFamily(name="x", type=m.HISTOGRAM)
        family.metric.add().histogram.created_timestamp.seconds = 5
        again = m.MetricFamily.FromString(family.SerializeToString())
        print(again.metric[0].histogram.created_timestamp.seconds, m.HISTOGRAM, m.GAUGE_HISTOGRAM)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["5", "4", "5"]


@pytest.mark.parametrize("size", [0, 1, 127, 128, 300, 16383, 16384, 2**21 + 5])
def test_delimited_prefixes_the_length_as_a_varint(size):
    payload = bytes(range(256)) * (size // 256) + bytes(size % 256)
    framed = _proto.delimited(payload)
    length, start = _DecodeVarint32(framed, 0)
    assert length == size and framed[start:] == payload
