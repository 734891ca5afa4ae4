"""SOAP 1.1 request reading and reply writing for the emulated service.

Reply values are str, dict (a map, written in insertion order) or XList
(a list written as a wrapper element holding one element per item).
"""

import xml.etree.ElementTree as ET

ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SCHEMA_NS = "http://devservice.invalid/schema/2008"

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>'
        '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
        ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
        ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"')


class XList:
    """A list reply value: written as <name><item>..</item>..</name>."""

    def __init__(self, item, items):
        self.item = item
        self.items = list(items)


class BadRequest(Exception):
    pass


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def _local(tag):
    if tag.startswith("{"):
        tag = tag.split("}", 1)[1]
    return tag.split(":", 1)[-1]


def _element_value(el):
    children = list(el)
    if not children:
        text = el.text or ""
        keep = any(_local(k) == "type" and v.split(":")[-1] == "string"
                   for k, v in el.attrib.items())
        return text if keep else text.strip()
    pairs = []
    for child in children:
        pairs.append((_local(child.tag), _element_value(child)))
    return pairs


def parse_request(body):
    """Returns (method, [(name, value), ...]) of a SOAP request body.

    Raises BadRequest for a body that is not XML or holds no method element.
    """
    try:
        root = ET.fromstring(body)
    except ET.ParseError as exc:
        raise BadRequest("not well-formed XML: %s" % exc)
    except ValueError as exc:
        raise BadRequest(str(exc))
    body_el = None
    if _local(root.tag) == "Envelope":
        for child in root:
            if _local(child.tag) == "Body":
                body_el = child
                break
    else:
        body_el = None
    if body_el is None or len(body_el) == 0:
        raise BadRequest("no method element in the envelope body")
    method_el = body_el[0]
    args = [(_local(c.tag), _element_value(c)) for c in method_el]
    return _local(method_el.tag), args


def _write_value(out, name, value):
    if isinstance(value, str):
        # The service types every text leaf, and readers keep the blanks
        # at either end only of a typed leaf: a name may begin or end with
        # one.
        out.append('<%s xsi:type="xsd:string">%s</%s>' % (name, escape(value), name))
    elif isinstance(value, XList):
        out.append("<%s>" % name)
        for item in value.items:
            _write_value(out, value.item, item)
        out.append("</%s>" % name)
    else:
        items = value.items() if isinstance(value, dict) else value
        out.append("<%s>" % name)
        for k, v in items:
            _write_value(out, k, v)
        out.append("</%s>" % name)


def response(method, result):
    out = [HEAD, "><soapenv:Body>",
           '<qx:%sResponse xmlns:qx="%s">' % (method, SCHEMA_NS)]
    for k, v in result.items():
        _write_value(out, k, v)
    out.append("</qx:%sResponse></soapenv:Body></soapenv:Envelope>\n" % method)
    return "".join(out).encode("utf-8")


def fault(code, description, context):
    out = [HEAD, ' xmlns:qx="%s"><soapenv:Body><soapenv:Fault>' % SCHEMA_NS,
           "<faultcode>qx:Client</faultcode><faultstring>QXError</faultstring>",
           "<faultactor></faultactor><detail><qx:QXError>",
           "<qx:errorCode>%d</qx:errorCode>" % code,
           "<qx:errorDescription>%s</qx:errorDescription>" % escape(description),
           "<qx:errorContext>%s</qx:errorContext>" % escape(context),
           "</qx:QXError></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>"]
    return "".join(out).encode("utf-8")
