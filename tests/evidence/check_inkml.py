#!/usr/bin/python3
"""Reads an InkML signature record with Python's own XML parser (independent of the writer) and
checks the structure the record promises: the InkML namespace, a context whose traceFormat has
the X, Y, F and T channels in that order with the pad's ranges, a sampleRate with a positive value
(when there is one), a resolution for every channel in physical units, traces that refer to it and
hold four integers a point. Prints one JSON object: the channels' ranges, the sample rates, the
resolutions, the active areas, the annotations and the traces (type and points). Exits 1 with the reason on standard error when a check fails."""
import json
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2003/InkML}"
XML_ID = "{http://www.w3.org/XML/1998/namespace}id"


def fail(reason):
    sys.stderr.write("check_inkml: " + reason + "\n")
    sys.exit(1)


def main(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        fail("not well-formed XML: %s" % e)
    if root.tag != NS + "ink":
        fail("the root is %s, not InkML's ink" % root.tag)
    contexts = {c.get(XML_ID): c for c in root.iter(NS + "context")}
    channels = {}
    for context in contexts.values():
        fmt = context.find(".//" + NS + "traceFormat")
        if fmt is None:
            fail("a context without traceFormat")
        names = [ch.get("name") for ch in fmt.findall(NS + "channel")]
        if names != ["X", "Y", "F", "T"]:
            fail("traceFormat channels are %s" % names)
        for ch in fmt.findall(NS + "channel"):
            channels[ch.get("name")] = {k: ch.get(k) for k in ("type", "units", "min", "max", "respectTo")}
    # InkML requires a value on every sampleRate: a positive number of samples per second.
    rates = []
    for rate in root.iter(NS + "sampleRate"):
        if rate.get("value") is None:
            fail("a sampleRate without value")
        try:
            value = float(rate.get("value"))
        except ValueError:
            fail("sampleRate value %r is not a number" % rate.get("value"))
        if not value > 0:
            fail("sampleRate value %r is not positive" % rate.get("value"))
        if rate.get("uniform", "true") not in ("true", "false"):
            fail("sampleRate uniform %r is not a boolean" % rate.get("uniform"))
        rates.append(value)
    # Channels in physical units need the resolution that turns the integers into them.
    resolutions = {}
    for prop in root.iter(NS + "channelProperty"):
        if prop.get("name") == "resolution":
            try:
                value = float(prop.get("value"))
            except (TypeError, ValueError):
                fail("resolution of %s is not a number" % prop.get("channel"))
            resolutions[prop.get("channel")] = {"value": value, "units": prop.get("units")}
    for name, channel in channels.items():
        units = channel["units"]
        if units in ("mm", "cm", "in", "m"):
            res = resolutions.get(name)
            if res is None or res["units"] != "1/" + units or not res["value"] > 0:
                fail("channel %s is in %s without a resolution in 1/%s" % (name, units, units))
    areas = [{k: a.get(k) for k in ("width", "height", "units")} for a in root.iter(NS + "activeArea")]
    annotations = {}
    for a in root.findall(NS + "annotation"):
        annotations.setdefault(a.get("type"), []).append({"text": a.text or "", "encoding": a.get("encoding")})
    traces = []
    for trace in root.findall(NS + "trace"):
        ref = trace.get("contextRef", "")
        if not ref.startswith("#") or ref[1:] not in contexts:
            fail("a trace refers to context %r, which is not defined" % ref)
        points = []
        for point in (trace.text or "").split(","):
            values = point.split()
            if len(values) != 4:
                fail("a point %r has not four values" % point)
            points.append([int(v) for v in values])
        traces.append({"type": trace.get("type"), "points": points})
    json.dump({"channels": channels, "sampleRates": rates, "resolutions": resolutions, "activeAreas": areas,
               "annotations": annotations, "traces": traces}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
