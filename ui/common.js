// Shared by the pages: a call to the service in its SOAP form, answered as
// the text of each result element by name.
function kestruneSoap(url, method, args) {
  function esc(s) { return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;'); }
  var body = '<?xml version="1.0" encoding="UTF-8"?>' +
    '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><' + method + '>';
  Object.keys(args).forEach(function (k) { body += '<' + k + '>' + esc(args[k]) + '</' + k + '>'; });
  body += '</' + method + '></soapenv:Body></soapenv:Envelope>';
  return fetch(url, {method: 'POST', headers: {'Content-Type': 'text/xml; charset=utf-8', 'SOAPAction': method}, body: body})
    .then(function (r) { return r.text(); })
    .then(function (t) { return new DOMParser().parseFromString(t, 'text/xml'); });
}
function kestruneText(doc, name) {
  var n = doc.getElementsByTagNameNS('*', name);
  return n.length ? n[0].textContent : null;
}
