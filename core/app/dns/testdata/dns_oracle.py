#!/usr/bin/python3
"""Independent DNS codec for the message tests, built on dnspython.

Reads one JSON request per line on stdin and writes one JSON answer per line:
  {"op": "parse", "hex": ...}  -> the message as dnspython reads it
  {"op": "make", ...}          -> {"hex": wire form of the message dnspython writes}
"""
import json
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def describe(m):
    out = {
        "id": m.id,
        "flags": m.flags,
        "rcode": m.rcode(),
        "question": [[q.name.to_text(), int(q.rdtype), int(q.rdclass)] for q in m.question],
        "answer": [],
        "authority": [],
        "edns": m.edns,
    }
    for key, section in (("answer", m.answer), ("authority", m.authority)):
        for rrset in section:
            for rd in rrset:
                out[key].append([rrset.name.to_text(), int(rrset.rdtype), rrset.ttl, rd.to_text()])
    if m.edns >= 0:
        out["payload"] = m.payload
        out["ednsflags"] = m.ednsflags
        out["options"] = [[int(o.otype), o.to_wire().hex() if hasattr(o, "to_wire") else ""] for o in m.options]
    return out


def make(req):
    m = dns.message.Message(id=req.get("id", 0))
    m.flags = req.get("flags", 0)
    for name, rdtype in req.get("question", []):
        m.question.append(dns.rrset.RRset(dns.name.from_text(name), dns.rdataclass.IN, rdtype))
    for key, section in (("answer", m.answer), ("authority", m.authority)):
        for name, rdtype, ttl, text in req.get(key, []):
            rd = dns.rdata.from_text(dns.rdataclass.IN, rdtype, text)
            rrset = m.find_rrset(section, dns.name.from_text(name), dns.rdataclass.IN, rdtype, create=True)
            rrset.add(rd, ttl)
    if "rcode" in req:
        m.set_rcode(req["rcode"])
    if req.get("edns"):
        m.use_edns(0, 0, 1232)
    return {"hex": m.to_wire().hex()}


for line in sys.stdin:
    req = json.loads(line)
    try:
        if req["op"] == "parse":
            res = describe(dns.message.from_wire(bytes.fromhex(req["hex"])))
        else:
            res = make(req)
    except Exception as e:  # reported to the test as a value
        res = {"error": f"{type(e).__name__}: {e}"}
    print(json.dumps(res), flush=True)
