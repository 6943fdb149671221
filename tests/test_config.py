"""The settings of the environment: the package's ``ZEL_SDK_*`` variables and
OpenTelemetry's ``OTEL_*`` ones, each checked when it is read."""

import argparse

import pytest

from zel_sdk._cli import config
from zel_sdk._cli.instrument import add_export_options, environment


class TestSettings:
    @pytest.mark.parametrize(
        "name, value, says",
        [
            ("ZEL_SDK_INTERVAL", "soon", "not a number"),
            ("ZEL_SDK_INTERVAL", "0", "must be between"),
            ("ZEL_SDK_INTERVAL", "nan", "must be between"),
            ("ZEL_SDK_KEY_LIMIT", "1.5", "not a whole number"),
            ("ZEL_SDK_KEY_LIMIT", "-1", "must be between"),
            ("ZEL_SDK_PROMETHEUS_PORT", "70000", "must be between"),
            ("ZEL_SDK_EXPORTERS", "prometheus,statsd", "'statsd' is not one of"),
            ("ZEL_SDK_EXPORTERS", "prometheus", "ZEL_SDK_PROMETHEUS_PORT must give its port"),
            ("ZEL_SDK_EXPORTERS", "pushgateway", "ZEL_SDK_PUSHGATEWAY must give its URL"),
            ("ZEL_SDK_PUSHGATEWAY", "ftp://host", "not an http or https URL"),
            ("ZEL_SDK_PUSHGATEWAY", "http://host:port", "the port is not a number"),
            ("ZEL_SDK_INCLUDE", "pkg.mod:", "ZEL_SDK_INCLUDE"),
            ("OTEL_METRIC_EXPORT_INTERVAL", "10s", "not a whole number"),
            ("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "sometimes", "must be one of"),
            ("OTEL_EXPORTER_OTLP_ENDPOINT", "localhost:notaport", "the port is not a number"),
            ("ZEL_CLOCK", "bogus", "must be monotonic or tsc"),
            ("ZEL_CLOCK", "mono tonic", "must be monotonic or tsc"),
            ("ZEL_SDK_EXIT_TIMEOUT", "later", "not a number"),
            ("ZEL_SDK_EXIT_TIMEOUT", "-1", "must be between"),
            ("ZEL_SDK_PROMETHEUS_ADDR", "not an address", "not an IPv4 or IPv6 address or a host name"),
            ("ZEL_SDK_PROMETHEUS_ADDR", "999.1.1.1", "not an IPv4 or IPv6 address or a host name"),
            ("ZEL_SDK_PROMETHEUS_ADDR", "-host", "not an IPv4 or IPv6 address or a host name"),
            ("ZEL_SDK_PROMETHEUS_ADDR", "[localhost]", "not an IPv4 or IPv6 address or a host name"),
        ],
    )
    def test_a_bad_value_names_its_variable(self, name, value, says):
        with pytest.raises(config.ConfigError) as raised:
            config.from_environment({name: value})
        assert str(raised.value).startswith(name) or name in str(raised.value)
        assert says in str(raised.value)

    def test_values_and_defaults(self):
        settings = config.from_environment(
            {
                "ZEL_SDK_INCLUDE": "shop.orders, shop.cart:Cart.add",
                "ZEL_SDK_PROMETHEUS_PORT": "9100",
                "ZEL_SDK_EXPORTERS": "otlp, prometheus",
                "OTEL_METRIC_EXPORT_INTERVAL": "2500",
                "ZEL_SDK_KEY_LIMIT": "0",
            }
        )
        assert settings.include == ("shop.orders", "shop.cart:Cart.add")
        assert settings.exporters == ("otlp", "prometheus")
        assert settings.prometheus_port == 9100 and settings.prometheus_addr == "0.0.0.0"
        # OTLP pushes at OpenTelemetry's interval unless ZEL_SDK_INTERVAL says otherwise.
        assert settings.interval == 2.5 and settings.key_limit == 0
        assert config.from_environment({}) == config.Settings()
        assert not config.from_environment({}).wanted
        assert config.Settings().exit_timeout == 2.0

    @pytest.mark.parametrize(
        "name, value, field, expected",
        [
            ("ZEL_CLOCK", " Monotonic ", "clock", "monotonic"),
            ("ZEL_CLOCK", "TSC", "clock", "tsc"),
            ("ZEL_CLOCK", "", "clock", None),
            ("ZEL_SDK_EXIT_TIMEOUT", "0", "exit_timeout", 0.0),
            ("ZEL_SDK_EXIT_TIMEOUT", "0.25", "exit_timeout", 0.25),
            ("ZEL_SDK_PROMETHEUS_ADDR", "[::1]", "prometheus_addr", "::1"),
            ("ZEL_SDK_PROMETHEUS_ADDR", " metrics.internal. ", "prometheus_addr", "metrics.internal."),
            ("ZEL_SDK_PROMETHEUS_ADDR", "127.0.0.1", "prometheus_addr", "127.0.0.1"),
        ],
    )
    def test_values_as_other_settings_read_them(self, name, value, field, expected):
        assert getattr(config.from_environment({name: value}), field) == expected

    @pytest.mark.parametrize(
        "env, interval",
        [
            # The package's own interval wins over OpenTelemetry's.
            ({"ZEL_SDK_INTERVAL": "3", "OTEL_METRIC_EXPORT_INTERVAL": "2500", "ZEL_SDK_EXPORTERS": "otlp"}, 3.0),
            ({"OTEL_METRIC_EXPORT_INTERVAL": "2500", "ZEL_SDK_EXPORTERS": "otlp"}, 2.5),
            # OpenTelemetry's interval is that of OTLP pushes only.
            ({"OTEL_METRIC_EXPORT_INTERVAL": "2500", "ZEL_SDK_PROMETHEUS_PORT": "9100"}, None),
        ],
        ids=["own-wins", "otlp-only", "not-otlp"],
    )
    def test_the_interval_and_opentelemetrys(self, env, interval):
        assert config.from_environment(env).interval == interval

    def test_instrument_options_keep_their_interval_beside_opentelemetrys(self):
        # zel-sdk instrument --interval 3 --otlp, in an environment that sets
        # OpenTelemetry's interval for other programs.
        parser = argparse.ArgumentParser()
        add_export_options(parser)
        args = parser.parse_args(["--interval", "3", "--otlp"])
        settings = config.from_environment(environment(args, [], base={"OTEL_METRIC_EXPORT_INTERVAL": "2500"}))
        assert (settings.exporters, settings.interval) == (("otlp",), 3.0)
