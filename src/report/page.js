// Shared by the report page (report.html) and the dashboard (web/static/index.html), which
// include it inline when they are embedded: how outside text is shown, and the markup of an
// application's card.
//
// Names come from packets and from other processes, so they are untrusted. Every value reaches
// the page through Page.text or Page.mark, which first show control and bidirectional
// characters as the same visible escapes the terminal table uses (\x1b, \a, \u202e ...) and then
// escape HTML: a name can neither carry markup nor reorder the text displayed around it.
var Page = (function () {
  "use strict";

  function str(v) { return v === undefined || v === null ? "" : String(v); }

  var ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  function html(s) { return s.replace(/[&<>"']/g, function (c) { return ENTITIES[c]; }); }

  // The characters shown as they are; the same rule as IsPrintableRune in src/base/utf8.cpp.
  function printable(r) {
    if (r < 0x20 || r === 0x7f) return false;          // C0 controls and DEL
    if (r < 0x7f) return true;                         // printable ASCII, space included
    if (r <= 0xa0) return false;                       // C1 controls and the no-break space
    if (r === 0xad || r === 0x61c) return false;       // soft hyphen, Arabic letter mark
    if (r === 0x1680 || r === 0x180e) return false;
    if (r >= 0x2000 && r <= 0x200f) return false;      // spaces, zero-width marks, LRM/RLM
    if (r >= 0x2028 && r <= 0x202f) return false;      // separators, bidi embeddings, narrow space
    if (r >= 0x205f && r <= 0x206f) return false;      // math space, invisible operators, bidi isolates
    if (r === 0x3000) return false;                    // ideographic space
    if (r >= 0xd800 && r <= 0xdfff) return false;      // surrogates (a lone one in a JS string)
    if (r >= 0xe000 && r <= 0xf8ff) return false;      // private use
    if (r >= 0xfdd0 && r <= 0xfdef) return false;      // non-characters
    if (r === 0xfeff) return false;                    // byte-order mark
    if (r >= 0xfff9 && r <= 0xfffb) return false;      // interlinear annotations
    if ((r & 0xfffe) === 0xfffe) return false;         // U+xFFFE and U+xFFFF in every plane
    if (r >= 0xe0000 && r <= 0xe007f) return false;    // tags
    if (r >= 0xf0000) return false;                    // supplementary private use
    return true;
  }

  var NAMED = { 7: "\\a", 8: "\\b", 9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r" };
  var PLAIN = /^[\x20-\x7e]*$/;

  function hex(n, width) {
    var h = n.toString(16);
    while (h.length < width) h = "0" + h;
    return h;
  }

  // The value as the terminal table shows it (EscapeForTerminal in src/base/strings.cpp).
  function shown(v) {
    var s = str(v);
    if (PLAIN.test(s)) return s;
    var out = "";
    for (var i = 0; i < s.length;) {
      var r = s.codePointAt(i);
      var n = r > 0xffff ? 2 : 1;
      if (printable(r)) out += s.substr(i, n);
      else if (NAMED[r]) out += NAMED[r];
      else if (r < 0x20 || r === 0x7f) out += "\\x" + hex(r, 2);
      else if (r < 0x10000) out += "\\u" + hex(r, 4);
      else out += "\\U" + hex(r, 8);
      i += n;
    }
    return out;
  }

  // Shown and HTML-escaped: safe anywhere in element content and in quoted attributes.
  function text(v) { return html(shown(v)); }

  // The shown text lower-cased, for filters: what matches is what the reader sees.
  function lower(v) { return shown(v).toLowerCase(); }

  // A pattern that matches `q` literally: every character special to a regular expression is
  // escaped.
  function pattern(q) {
    try {
      return new RegExp(q.replace(/[.*+?^${}()|[\]\\\/-]/g, "\\$&"), "gi");
    } catch (e) {
      return null;
    }
  }

  // Marks the matches of `re` in the shown text, escaping the pieces between, so a query never
  // matches inside an entity and the marks never split one.
  function mark(v, re) {
    var s = shown(v);
    if (!re) return html(s);
    var out = "", last = 0, m;
    re.lastIndex = 0;
    while ((m = re.exec(s)) !== null) {
      if (m[0] === "") { re.lastIndex++; continue; }
      out += html(s.slice(last, m.index)) + "<mark>" + html(m[0]) + "</mark>";
      last = m.index + m[0].length;
    }
    return out + html(s.slice(last));
  }

  var BADGES = {
    direct_sni: ["SNI", "b-direct"],
    direct_http_host: ["HTTP", "b-direct"],
    dns_correlated: ["DNS", "b-dns"],
    dns_other_app: ["DNS (other app)", "b-rdns"],
    dns_query: ["DNS query", "b-dns"],
    reverse_dns: ["rDNS", "b-rdns"],
    none: ["ip-only", "b-none"]
  };
  function badge(label) {
    var b = Object.prototype.hasOwnProperty.call(BADGES, label) ? BADGES[label] : [label, "b-none"];
    return '<span class="badge ' + b[1] + '" title="' + text(label) + '">' + text(b[0]) + "</span>";
  }

  function when(t) { return str(t).replace("T", " ").replace("Z", ""); }

  function row(d, re) {
    return '<tr><td class="mono domain">' +
      (d.domain ? mark(d.domain, re) : '<span class="iponly">(ip-only)</span>') + "</td>" +
      '<td class="mono ip">' + mark(d.ip, re) + "</td>" +
      '<td class="num">' + text(d.port) + "</td>" +
      "<td>" + text(d.protocol) + "</td>" +
      "<td>" + text(d.l7) + "</td>" +
      "<td>" + badge(d.attribution) +
      (d.ech === true ? ' <span class="badge b-ech" title="Encrypted Client Hello: the name is the one DNS gave for the address">ECH</span>' : "") +
      "</td>" +
      '<td class="num">' + text(d.count) + "</td>" +
      '<td class="mono when">' + text(when(d.last_seen)) + "</td></tr>";
  }

  // An application whose sandbox id could not be confirmed is stored under the claimed id with
  // this suffix; its card carries a mark so the claim is not read as the real application.
  var UNVERIFIED = " (unverified)";
  function unverified(app) {
    var name = str(app.name);
    return name.length > UNVERIFIED.length && name.slice(-UNVERIFIED.length) === UNVERIFIED;
  }

  // The executable paths of an application's processes, as a list (the key is left out when
  // none is known).
  function executables(app) { return Array.isArray(app.executables) ? app.executables : []; }

  // A container in one phrase, as the terminal table says it (ContainerText in
  // src/report/identity_text.cpp): "docker web (image nginx:1.25, id 0123456789ab)".
  function containerText(c) {
    if (!c || typeof c !== 'object') return '';
    var id = str(c.id).slice(0, 12), name = str(c.name), details = [];
    var out = str(c.runtime) + (name ? ' ' + name : id ? ' ' + id : '');
    if (c.image) details.push('image ' + str(c.image));
    if (name && id) details.push('id ' + id);
    if (c.pod_uid) details.push('pod ' + str(c.pod_uid));
    return (details.length ? out + ' (' + details.join(', ') + ')' : out).replace(/^ /, '');
  }

  // Where the executable comes from (PackageHint in src/report/identity_text.cpp): "curl from
  // package curl", "/tmp/x/curl from no package" when it was looked up and no package owns
  // it ("package": null), "" when nothing is known.
  function packageHint(app) {
    if (app.package) return str(app.name) + ' from package ' + str(app.package);
    if (app.package !== null) return '';
    var exes = executables(app);
    return (exes.length ? exes.join(', ') : str(app.name)) + ' from no package';
  }

  // The Linux facts of an application, for its card's head, where they show while the card
  // is closed: its units, its container, where its executable comes from, and then the
  // executables. Nothing for an application with no unit, container or package known.
  function facts(app, re) {
    var units = Array.isArray(app.units) ? app.units : [], parts = [];
    if (units.length) {
      parts.push(
          '<span class="unit">' + (units.length === 1 ? 'unit ' : 'units ') +
          units
              .map(function(u) {
                return mark(u, re);
              })
              .join(', ') +
          '</span>');
    }
    var box = containerText(app.container);
    if (box) parts.push('<span class="container">container ' + mark(box, re) + '</span>');
    var hint = packageHint(app);
    if (hint) parts.push('<span class="package">' + mark(hint, re) + '</span>');
    if (!parts.length) return '';
    // A hint of no package already names the executables.
    var exes = executables(app);
    if (exes.length && app.package !== null) {
      parts.push(
          '<span class="exe">' +
          exes.map(function(x) {
                return mark(x, re);
              })
              .join(', ') +
          '</span>');
    }
    return '<span class="facts">' + parts.join(' · ') + '</span>';
  }

  // The words a filter finds an application by among its facts.
  function factWords(app) {
    var units = Array.isArray(app.units) ? app.units : [];
    return units.concat([containerText(app.container), packageHint(app)]);
  }

  // The classes of an application's card element.
  function cardClass(app, open) {
    return "card" + (open ? " open" : "") + (unverified(app) ? " unverified" : "");
  }

  // The head of an application's card: a button carrying the application's index as data-i.
  function head(app, i, open, n, re) {
    return '<button type="button" class="head" data-i="' + i + '" aria-expanded="' + open + '">' +
        '<span class="name">' + mark(app.name, re) + '</span>' +
        (unverified(app) ?
             '<span class="claim" title="the process claims this sandbox id, but nothing it ' +
                 'cannot forge confirms it: check the executables">unverified</span>' :
             '') +
        (app.bundle_id ? '<span class="bundle">' + mark(app.bundle_id, re) + '</span>' : '') +
        '<span class="meta">' + n + ' destination' + (n === 1 ? '' : 's') + ' · ' +
        text(app.platform) + (app.host ? ' · host ' + text(app.host) : '') + '</span>' +
        facts(app, re) + '</button>';
  }

  // The body of an open card: the processes, the executables they ran and a table of `rows`.
  function body(app, rows, re) {
    var procs = app.processes && app.processes.length ? app.processes.map(text).join(", ") : "—";
    var exes = executables(app);
    return '<div class="body"><div class="procs">processes: <span>' + procs + "</span></div>" +
      (exes.length ? '<div class="exes">executables: <span>' +
        exes.map(function (x) { return mark(x, re); }).join(", ") + "</span></div>" : "") +
      '<div class="scroll"><table><colgroup><col class="c-domain"><col class="c-ip"><col class="c-port">' +
      '<col class="c-proto"><col class="c-l7"><col class="c-conf"><col class="c-count"><col class="c-seen">' +
      "</colgroup><thead><tr><th>Domain</th><th>IP</th><th class=\"num\">Port</th><th>Proto</th><th>L7</th>" +
      "<th>Confidence</th><th class=\"num\">Count</th><th>Last seen</th></tr></thead><tbody>" +
      (rows.length ? rows.map(function (d) { return row(d, re); }).join("")
        : '<tr><td class="none" colspan="8">no destinations</td></tr>') +
      "</tbody></table></div></div>";
  }

  // "<b>2</b> apps · <b>3</b> domains" from [[2, "apps"], [3, "domains"]].
  function stats(parts) {
    return parts.map(function (p) { return "<b>" + text(p[0]) + "</b> " + p[1]; }).join(" · ");
  }

  return {
    shown: shown,
    text: text,
    lower: lower,
    pattern: pattern,
    mark: mark,
    badge: badge,
    unverified: unverified,
    executables: executables,
    cardClass: cardClass,
    containerText: containerText,
    packageHint: packageHint,
    facts: facts,
    factWords: factWords,
    head: head,
    body: body,
    stats: stats
  };
})();
