#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Reads an exposition on standard input with prometheus_client's own parser
# (argument: openmetrics or text) and prints what it understood, one sample a
# line: "family type sample{label=value,...} value", labels sorted. A text the
# parser refuses ends with status 1 and its reason.
import sys

from prometheus_client import parser
from prometheus_client.openmetrics import parser as openmetrics_parser

def main():
    text = sys.stdin.read()
    read = openmetrics_parser if sys.argv[1] == "openmetrics" else parser
    try:
        for family in read.text_string_to_metric_families(text):
            for sample in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                value = sample.value
                shown = int(value) if float(value).is_integer() else value
                print(f"{family.name} {family.type} {sample.name}{{{labels}}} {shown}")
    except Exception as error:
        print(f"refused: {error}", file=sys.stderr)
        return 1
    return 0

sys.exit(main())
