// The charts of the report page and the dashboard, drawn as plain SVG by the page itself:
// stacked bars, one per hour or day of a span, a tooltip per bar, a legend and the switch
// between hours and days. Shared by both pages, which include it after page.js. The data is
// report/chart_json.h's; a bucket the data leaves out had no traffic.
var Chart = (function () {
  "use strict";
  var W = 960, H = 120, LEFT = 64, TOP = 8, BOTTOM = 20;
  var HOUR = 3600000, DAY = 86400000;

  // The time of a key ("YYYY-MM-DDTHH" or "YYYY-MM-DD") in milliseconds, UTC.
  function timeOf(key) {
    return Date.UTC(+key.slice(0, 4), +key.slice(5, 7) - 1, +key.slice(8, 10), key.length > 10 ? +key.slice(11, 13) : 0);
  }
  function keyOf(by, t) {
    var iso = new Date(t).toISOString();
    return by === "hour" ? iso.slice(0, 13) : iso.slice(0, 10);
  }
  // Every key of a span, oldest first (at most a few hundred).
  function keys(span) {
    var out = [];
    if (!span || !span.first || !span.last) return out;
    var step = span.by === "hour" ? HOUR : DAY;
    for (var t = timeOf(span.first), end = timeOf(span.last); t <= end && out.length < 1000; t += step) {
      out.push(keyOf(span.by, t));
    }
    return out;
  }
  function label(by, key) { return by === "hour" ? key.slice(0, 10) + " " + key.slice(11, 13) + ":00" : key; }
  function short(by, key) { return by === "hour" ? key.slice(5, 10) + " " + key.slice(11, 13) + ":00" : key; }

  function bytes(n) {
    n = Number(n || 0);
    var units = ["B", "kB", "MB", "GB", "TB"], u = 0;
    while (n >= 1000 && u < units.length - 1) { n /= 1000; u++; }
    return (u ? n.toFixed(1) : String(n)) + " " + units[u];
  }
  function num(n) { return Number(n || 0).toLocaleString("en-US"); }
  function attr(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&#34;", "'": "&#39;" }[c];
    });
  }

  // The SVG of stacked bars. shape: {span, name (the chart's aria label), segments: number of
  // stacked series, value(key) -> an array of `segments` numbers or null, tip(key, values) ->
  // the tooltip's text}. Segment j of each bar has class s<j>; a bar's <g> carries data-t.
  function bars(shape) {
    var ks = keys(shape.span), n = Math.max(ks.length, 1), max = 0, values = {};
    ks.forEach(function (k) {
      var v = shape.value(k);
      if (!v) return;
      values[k] = v;
      var sum = v.reduce(function (a, b) { return a + b; }, 0);
      if (sum > max) max = sum;
    });
    var slot = (W - LEFT) / n, width = Math.max(1, slot * 0.78), out = [];
    out.push('<line class="axis" x1="' + LEFT + '" y1="' + (TOP + H) + '" x2="' + W + '" y2="' + (TOP + H) + '"></line>');
    out.push('<line class="grid" x1="' + LEFT + '" y1="' + TOP + '" x2="' + W + '" y2="' + TOP + '"></line>');
    out.push('<text class="ylabel" x="' + (LEFT - 6) + '" y="' + (TOP + 4) + '">' + attr(bytes(max)) + "</text>");
    out.push('<text class="ylabel" x="' + (LEFT - 6) + '" y="' + (TOP + H) + '">0</text>');
    ks.forEach(function (k, i) {
      var x = LEFT + i * slot + (slot - width) / 2, v = values[k];
      if (i === 0 || i === ks.length - 1 || i === Math.floor(ks.length / 2)) {
        // The first label starts at its bar and the last ends at its own, inside the chart.
        var anchor = ks.length > 1 && i === 0 ? " start" : ks.length > 1 && i === ks.length - 1 ? " end" : "";
        var at = anchor === " start" ? x : anchor === " end" ? x + width : x + width / 2;
        out.push('<text class="xlabel' + anchor + '" x="' + at.toFixed(2) + '" y="' + (TOP + H + 14) + '">' +
          attr(short(shape.span.by, k)) + "</text>");
      }
      if (!v) return;
      var y = TOP + H, g = '<g class="bar" data-t="' + attr(k) + '" data-tip="' + attr(shape.tip(k, v)) + '">' +
        '<rect class="hit" x="' + (LEFT + i * slot).toFixed(2) + '" y="' + TOP + '" width="' + slot.toFixed(2) + '" height="' + H + '"></rect>';
      v.forEach(function (part, j) {
        if (!(part > 0)) return;
        var h = part / max * H;
        y -= h;
        g += '<rect class="s' + j + '" data-v="' + part + '" x="' + x.toFixed(2) + '" y="' + y.toFixed(3) + '" width="' +
          width.toFixed(2) + '" height="' + h.toFixed(3) + '"></rect>';
      });
      out.push(g + "</g>");
    });
    if (max === 0) {
      out.push('<text class="nodata" x="' + ((W + LEFT) / 2) + '" y="' + (TOP + H / 2) + '">no traffic in this span</text>');
    }
    return '<svg class="chart" viewBox="0 0 ' + W + " " + (TOP + H + BOTTOM) + '" role="img" aria-label="' +
      attr(shape.name) + '">' + out.join("") + "</svg>";
  }

  function legend(names) {
    return '<div class="chart-legend">' + names.map(function (name, j) {
      return '<span class="key"><i class="swatch s' + j + '"></i>' + name + "</span>";
    }).join("") + "</div>";
  }

  // The hour/day switch of a chart; its buttons carry data-by.
  function switcher(by) {
    return '<span class="chart-by" role="group" aria-label="by hour or by day">' +
      [["hour", "48 hours"], ["day", "90 days"]].map(function (b) {
        return '<button type="button" class="btn by" data-by="' + b[0] + '" aria-pressed="' + (by === b[0]) + '">' + b[1] + "</button>";
      }).join("") + "</span>";
  }

  function counted(by, n) { return num(n) + (by === "hour" ? " connection" : " observation") + (n === 1 ? "" : "s"); }
  function destName(d) { return Page.shown(d.domain || d.ip) + ":" + Page.shown(d.port) + "/" + Page.shown(d.protocol); }

  // The machine chart: the busiest applications by bytes, stacked, the rest as "other".
  function machine(chart) {
    if (!chart) return "";
    var apps = chart.apps || [], by = {};
    (chart.buckets || []).forEach(function (b) { by[b.t] = b.v; });
    var svg = bars({
      span: chart, name: "bytes per application, by " + chart.by, segments: apps.length,
      value: function (k) {
        var v = by[k];
        return v ? v.map(function (p) { return p[0] + p[1]; }) : null;
      },
      tip: function (k) {
        var lines = [label(chart.by, k) + " UTC"];
        by[k].forEach(function (p, j) {
          if (p[0] + p[1] > 0) lines.push(Page.shown(apps[j].name) + ": " + bytes(p[0]) + " out, " + bytes(p[1]) + " in");
        });
        return lines.join("\n");
      }
    });
    return svg + legend(apps.map(function (a) { return Page.text(a.name); }));
  }

  // One application's (or destination's) chart: bytes out and in stacked; the tooltip names the
  // bucket's figures and, for an application, its busiest destinations.
  function traffic(chart, name) {
    if (!chart) return "";
    var by = {};
    (chart.buckets || []).forEach(function (b) { by[b.t] = b; });
    var svg = bars({
      span: chart, name: name + ", by " + chart.by, segments: 2,
      value: function (k) { return by[k] ? [by[k].bytes_out, by[k].bytes_in] : null; },
      tip: function (k) {
        var b = by[k];
        var lines = [label(chart.by, k) + " UTC", bytes(b.bytes_out) + " out, " + bytes(b.bytes_in) + " in, " + counted(chart.by, b.count)];
        (b.top || []).forEach(function (d) { lines.push(destName(d) + ": " + bytes(d.bytes_out + d.bytes_in)); });
        return lines.join("\n");
      }
    });
    return svg + legend(["bytes out", "bytes in"]);
  }

  // The one tooltip of the page, following the pointer over any chart's bars.
  var tip = null;
  function hover(e) {
    var bar = e.target.closest && e.target.closest(".chart .bar");
    if (!tip) {
      tip = document.createElement("div");
      tip.className = "chart-tip";
      tip.setAttribute("role", "tooltip");
      tip.hidden = true;
      document.body.appendChild(tip);
    }
    if (!bar) { tip.hidden = true; return; }
    tip.textContent = bar.getAttribute("data-tip");
    tip.hidden = false;
    // Measured at the left edge, where nothing narrows it.
    tip.style.left = "0px";
    // The viewport without its scroll bars.
    var vw = document.documentElement.clientWidth, vh = document.documentElement.clientHeight;
    var x = Math.min(e.clientX + 14, vw - tip.offsetWidth - 8);
    var y = e.clientY + 16 + tip.offsetHeight > vh ? e.clientY - tip.offsetHeight - 10 : e.clientY + 16;
    tip.style.left = Math.max(4, x) + "px";
    tip.style.top = Math.max(4, y) + "px";
  }
  document.addEventListener("mousemove", hover);
  document.addEventListener("mouseleave", function () { if (tip) tip.hidden = true; });

  return { keys: keys, machine: machine, traffic: traffic, switcher: switcher, bytes: bytes };
})();
