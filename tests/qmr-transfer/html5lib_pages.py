#!/usr/bin/python3
"""Folder pages made from a seed, and the anchors Debian's html5lib reads in each.

    html5lib_pages.py SEED COUNT FOLDER

writes, for page N of COUNT, FOLDER/N.html (the bytes served), FOLDER/N.type (the
Content-Type, empty for none) and FOLDER/N.expect: one line per anchor, "A " and the UTF-8
bytes of its href in hexadecimal. Where html5lib departs from the HTML standard the line
says so, and the reader under test reads the standard's way:
  "T " an anchor html5lib keeps in a <template>'s contents, which are no part of the page;
  "S " an anchor html5lib drops inside a <select> (the standard keeps it there), known by
       the option text the page put beside it.
Run with Debian's /usr/bin/python3, which has python3-html5lib.
"""
import os
import random
import sys

import html5lib

HTML = "{http://www.w3.org/1999/xhtml}"
SVG = "{http://www.w3.org/2000/svg}"

# Encodings a page may come in, with letters each can write beside ASCII.
ENCODINGS = [
    ("utf-8", "éèäöüß€ΩЖ漢字😀", ["utf-8", "UTF8", "unicode-1-1-utf-8"]),
    ("windows-1252", "éèäöüß€ŸœÆ", ["windows-1252", "ISO-8859-1", "latin1", "ascii", "us-ascii", "cp1252"]),
    ("iso-8859-2", "ąčęłńśźżŕ", ["iso-8859-2", "latin2", "l2"]),
    ("koi8-r", "жзийклмн", ["koi8-r", "KOI8"]),
    ("windows-1251", "жзийклмнЁ", ["windows-1251", "cp1251"]),
    ("shift_jis", "漢字かなカナ", ["shift_jis", "sjis"]),
    ("utf-16le", "éΩ漢😀", None),
    ("utf-16be", "éΩ漢😀", None),
]


class Page:
    def __init__(self, rng, letters):
        self.rng = rng
        self.letters = letters
        self.count = 0
        self.in_select = []  # anchors put inside a <select>

    def name(self):
        r = self.rng
        self.count += 1
        stem = "".join(r.choice("abcxyz_-+~!$'()*,;=@" + self.letters) for _ in range(r.randint(1, 6)))
        ext = r.choice([".zip", ".tar.gz", "", ".txt", ".CSV"])
        return "f%d%s%s" % (self.count, stem, ext)

    def href_text(self, name):
        """The name as a target: references, escapes and URL white space in it."""
        r = self.rng
        out = []
        for c in name:
            k = r.random()
            if k < 0.08 and c.isascii() and c.isalnum():
                out.append("&#%d;" % ord(c) if r.random() < 0.5 else "&#x%X;" % ord(c))
            elif k < 0.12 and c == "+":
                out.append("%2B")
            elif k < 0.14:
                out.append(r.choice(["\t", "\n", "\r", "\r\n"]) + c)
            elif c == "&" or (k < 0.2 and c in "'"):
                out.append("&amp;" if c == "&" else "&apos;")
            elif c == "é" and k < 0.5:
                out.append(r.choice(["&eacute;", "&#233;", "&#xE9;"]))
            else:
                out.append(c)
        text = "".join(out)
        if r.random() < 0.1:
            text = r.choice([" ", "\n", "\t "]) + text + r.choice([" ", "\n", ""])
        return text

    def anchor(self, name=None):
        r = self.rng
        target = self.href_text(name or self.name())
        tag = r.choice(["a", "A"])
        attr = r.choice(["href", "HREF", "Href"])
        if '"' in target or r.random() < 0.5:
            quoted = "'" + target.replace("'", "&#39;") + "'"
        else:
            quoted = '"' + target + '"'
        if r.random() < 0.15 and not any(c in target for c in " \t\n\r\"'=<>`&"):
            quoted = target
        before = r.choice(["", ' class="file"', " title='x'", " data-x=1", ' name=n'])
        after = r.choice(["", ' title="t"', " href='other.zip'", " download"])
        space = r.choice([" ", "\n", "\t", "  "])
        eq = r.choice(["=", " = ", "=\n"])
        text = r.choice(["x", "", "<img src=i.gif>", "<span>name</span>", "Parent Directory"])
        close = r.choice(["</a>", "</A>", "</a >"]) if quoted != target else " </a>"
        return "<%s%s%s%s%s%s%s>%s%s" % (tag, before, space, attr, eq, quoted, after, text, close)

    def hidden(self):
        """An anchor that no reader may take, made to look like one."""
        return '<a href="%s">x</a>' % self.name()

    def comment(self):
        r = self.rng
        inner = r.choice(["", " ", self.hidden(), "-", " - ", " -- "]) + r.choice(["", self.hidden()])
        return r.choice([
            "<!--%s-->" % inner, "<!--%s--!>" % inner, "<!--%s--->" % inner, "<!-->", "<!--->", "<!---->",
            "<?php %s ?>" % inner.replace(">", ""), "<!%s>" % inner.replace(">", ""), "</ %s>" % inner.replace(">", ""),
            "<!DOCTYPE html>", "<!doctype html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">",
        ])

    def raw_text(self):
        r = self.rng
        name = r.choice(["script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"])
        inner = r.choice(["", "x", self.hidden(), "</" + name + "x>" + self.hidden(), "<!--" + self.hidden() + "-->"])
        end = r.choice(["</%s>", "</%s >", "</%s\n>", "</%s/>"]) % r.choice([name, name.upper()])
        return "<%s>%s%s" % (r.choice([name, name.upper()]), inner, end)

    def script(self):
        r = self.rng
        parts = ["<script>", r.choice(["", "var a = 1;"])]
        for _ in range(r.randint(1, 4)):
            parts.append(r.choice(["<!--", "-->", "<script>", "</script " + "x=1 >" * 0, "<script >", "</scriptx>",
                                   "<!-->", "--", "-", "<", "</", self.hidden(), "<SCRIPT>", "<!--<script>"]))
        text = "".join(parts)
        # Whatever the script holds, a plain end tag follows and closes it, or the escapes hide it.
        return text + r.choice(["</script>", "--></script>", "</script></script>--></script>"])

    def svg(self):
        r = self.rng
        kids = []
        for _ in range(r.randint(1, 4)):
            k = r.random()
            if k < 0.2:
                kids.append("<title>%s</title>" % r.choice(["icon", self.anchor(), "<style>" + self.hidden() + "</style>"]))
            elif k < 0.35:
                kids.append("<style>%s</style>" % r.choice(["", self.anchor()]))
            elif k < 0.45:
                kids.append("<script>%s</script>" % r.choice(["", self.anchor()]))
            elif k < 0.55:
                kids.append("<![CDATA[%s]]>" % r.choice(["x", self.hidden(), "]]" + self.hidden()]))
            elif k < 0.65:
                kids.append("<foreignObject>%s</foreignObject>" % r.choice(["<div>" + self.anchor() + "</div>",
                                                                           "<textarea>" + self.hidden() + "</textarea>"]))
            elif k < 0.75:
                kids.append("<a href=\"%s\"><text>t</text></a>" % self.name())
            elif k < 0.85:
                kids.append("<use xlink:href=\"#i\"/><path d='M0 0'/>")
            else:
                kids.append("<g><desc>%s</desc></g>" % self.anchor())
        end = "</svg>"
        if r.random() < 0.15:
            # An HTML element that ends the SVG: what follows is HTML again.
            end = r.choice(["<p>", "<div>", "<b>", "<br>"]) + r.choice(["<title>" + self.hidden() + "</title>",
                                                                       self.anchor()])
        return "<svg viewBox='0 0 1 1'>" + "".join(kids) + end

    def math(self):
        r = self.rng
        return r.choice([
            "<math><mi>%s</mi><style>%s</style></math>" % (self.anchor(), self.anchor()),
            "<math><mtext><title>%s</title></mtext></math>" % self.hidden(),
            "<math><annotation-xml encoding='text/html'>%s</annotation-xml></math>" % self.anchor(),
            "<math><ms><![CDATA[%s]]></ms><mo>%s</mo></math>" % (self.hidden(), self.anchor()),
            "<math><![CDATA[%s]]><title>%s</title></math>" % (self.hidden(), self.anchor()),
        ])

    def template(self):
        return "<template>%s</template>" % self.anchor()

    def select(self):
        name = self.name()
        self.in_select.append(name)
        return "<select><option>%s<a href=\"%s\">x</a></option></select>" % (self.marker(name), name)

    @staticmethod
    def marker(name):
        return "in-select-%s" % name.encode("utf-8").hex()

    def chunk(self):
        r = self.rng
        k = r.random()
        if k < 0.35:
            return self.anchor()
        makers = [self.comment, self.raw_text, self.script, self.svg, self.math, self.template, self.select,
                  lambda: r.choice(["<div>", "</div>", "<p>text", "<table><tr><td>", "</td></tr></table>", "&amp; x",
                                    "<br/>", "<img src=a.png alt='<a href=x.zip>'>", " < a ", "<3"])]
        return r.choice(makers)()


def declaration(rng, encoding, labels):
    """The Content-Type and the page's start that declare the encoding, or not."""
    if labels is None:
        return "text/html", "", True
    label = rng.choice(labels)
    way = rng.randrange(5 if encoding != "utf-8" else 6)
    if way == 0:
        return "text/html; charset=%s" % label, "", False
    if way == 1:
        return 'text/html;charset="%s"' % label, '<meta charset="windows-1250">', False
    if way == 2:
        return "text/html", '<meta charset="%s">' % label, False
    if way == 3:
        return "", '<!-- x --><META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=%s">' % label, False
    if way == 4:
        return "text/html", "<html><head><title>i</title><meta charset='%s'>" % label, False
    return rng.choice(["text/html", ""]), "", False


def charset_of(content_type):
    for part in content_type.split(";")[1:]:
        key, _, value = part.strip().partition("=")
        if key.strip().lower() == "charset":
            return value.strip().strip('"')
    return None


def anchors(document):
    """(href, in template) of every HTML or SVG a element with an href, in tree order."""
    found = []

    def walk(element, in_template):
        if element.tag in (HTML + "a", SVG + "a") and "href" in element.attrib:
            found.append((element.attrib["href"], in_template))
        for child in element:
            if isinstance(child.tag, str):
                walk(child, in_template or child.tag == HTML + "template")

    walk(document, False)
    return found


def make(rng, index, folder):
    encoding, letters, labels = rng.choice(ENCODINGS)
    page = Page(rng, letters)
    content_type, head, bom = declaration(rng, encoding, labels)
    body = "".join(page.chunk() for _ in range(rng.randint(1, 12)))
    if rng.random() < 0.1:
        body += '<a class=x href="%s">' % page.name()  # an anchor left open at the end
    if rng.random() < 0.05:
        body += "<plaintext>" + page.hidden()
    text = head + body
    data = text.encode(encoding)
    if bom:
        data = {"utf-8": b"\xef\xbb\xbf", "utf-16le": b"\xff\xfe", "utf-16be": b"\xfe\xff"}[encoding] + data
    parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder("etree"))
    document = parser.parse(data, transport_encoding=charset_of(content_type), useChardet=False,
                            default_encoding="utf-8", scripting=True)
    with open(os.path.join(folder, "%d.html" % index), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, "%d.type" % index), "w") as f:
        f.write(content_type)
    with open(os.path.join(folder, "%d.expect" % index), "w") as f:
        for href, in_template in anchors(document):
            f.write("%s %s\n" % ("T" if in_template else "A", href.encode("utf-8", "surrogatepass").hex()))
        # Only where the page has a <select> still (not hidden in a script, say).
        selects = "".join("".join(e.itertext()) for e in document.iter(HTML + "select"))
        for name in page.in_select:
            if Page.marker(name) in selects:
                f.write("S %s\n" % name.encode("utf-8").hex())


def main():
    seed, count, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    for index in range(count):
        make(rng, index, folder)


if __name__ == "__main__":
    main()
