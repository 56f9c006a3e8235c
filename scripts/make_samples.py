#!/usr/bin/env python3
"""Writes the small mixed sample folder that the demo scans.

The folder can be made again on any machine from the standard library:
text, CSV, e-mail, PDF, images, media (two copied from the test
fixtures, which an outside tool made once), Office documents framed as
their own applications frame them (so that an office suite opens each
one and shows the pages or slides the scan counts), a ZIP archive
with members (one of them nested) and a pair of identical files.
"""
import io
import os
import shutil
import struct
import sys
import wave
import zipfile
import zlib
from email.message import EmailMessage
from xml.sax import saxutils

FIXED_TIME = (2024, 5, 17, 9, 30, 0)


def pdf(pages):
    """A small valid PDF with `pages` US Letter / A4 pages and a correct xref."""
    objs = []
    kids = " ".join(f"{3 + i} 0 R" for i in range(len(pages)))
    objs.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objs.append(f"<< /Type /Pages /Kids [{kids}] /Count {len(pages)} >>".encode())
    for w, h in pages:
        objs.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {w} {h}] >>".encode())
    out = io.BytesIO()
    out.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for n, body in enumerate(objs, start=1):
        offsets.append(out.tell())
        out.write(f"{n} 0 obj\n".encode() + body + b"\nendobj\n")
    xref = out.tell()
    out.write(f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode())
    for off in offsets:
        out.write(f"{off:010d} 00000 n \n".encode())
    out.write(f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode())
    return out.getvalue()


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"".join(bytes((x * 7 % 256, y * 5 % 256, 128)) for x in range(width))
                    for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def bmp(width, height):
    row = bytearray()
    for x in range(width):
        row += bytes((x * 9 % 256, 80, 200))
    row += b"\x00" * ((4 - len(row) % 4) % 4)
    pixels = bytes(row) * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def wav(seconds, rate=8000):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"\x00\x00" * int(seconds * rate))
    return buf.getvalue()


def zip_bytes(members):
    """A ZIP archive of (name, data) members, deflated, at one fixed time; a
    member given as (name, data, True) is stored uncompressed."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, *stored in members:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_STORED if stored and stored[0] else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def esc(text):
    return saxutils.escape(text, {'"': "&quot;"})


# Office Open XML packages: every part has its content type in
# [Content_Types].xml, and every part is reached through relationships.

XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
PKG_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
DOC_RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
OPC_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types"
OFFICE_TYPE = "application/vnd.openxmlformats-officedocument."
CORE_TYPE = "application/vnd.openxmlformats-package.core-properties+xml"
APP_TYPE = OFFICE_TYPE + "extended-properties+xml"
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"


def relationships(targets):
    """A relationships part: (type, target) pairs as rId1, rId2, ...; a short
    type is one of the officeDocument relationship types."""
    def kind(name):
        if name == "core-properties":
            return PKG_RELS + "/metadata/core-properties"
        return f"{DOC_RELS}/{name}"
    return (XML_DECL + f'<Relationships xmlns="{PKG_RELS}">' + "".join(
        f'<Relationship Id="rId{i}" Type="{kind(t)}" Target="{target}"/>'
        for i, (t, target) in enumerate(targets, start=1)) + "</Relationships>")


def doc_props(title):
    core = (XML_DECL + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/'
            'core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            f"<dc:title>{esc(title)}</dc:title><dc:creator>Records Office</dc:creator>"
            '<dcterms:created xsi:type="dcterms:W3CDTF">2024-05-17T09:30:00Z</dcterms:created>'
            '<dcterms:modified xsi:type="dcterms:W3CDTF">2024-05-17T09:30:00Z</dcterms:modified>'
            "</cp:coreProperties>")
    app = (XML_DECL + '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">'
           "<Application>Quillmere sample script</Application></Properties>")
    return [("docProps/core.xml", CORE_TYPE, core), ("docProps/app.xml", APP_TYPE, app)]


def ooxml(main, title, parts):
    """A package whose root relationships name the main part `main` and the
    document properties; `parts` are (name, content type, xml) triples."""
    parts = parts + doc_props(title)
    types = (XML_DECL + f'<Types xmlns="{OPC_TYPES}">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/>'
             + "".join(f'<Override PartName="/{name}" ContentType="{kind}"/>' for name, kind, _ in parts if kind)
             + "</Types>")
    root = relationships([("officeDocument", main), ("core-properties", "docProps/core.xml"),
                          ("extended-properties", "docProps/app.xml")])
    return zip_bytes([("[Content_Types].xml", types.encode()), ("_rels/.rels", root.encode())]
                     + [(name, xml.encode()) for name, _, xml in parts])


def docx(title, paragraphs):
    """A Word document: body paragraphs in the Normal style on one US Letter section."""
    w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    font = '<w:rFonts w:ascii="Liberation Serif" w:hAnsi="Liberation Serif" w:cs="Liberation Serif"/>'
    styles = (XML_DECL + f"<w:styles {w}><w:docDefaults><w:rPrDefault><w:rPr>{font}"
              '<w:sz w:val="20"/><w:szCs w:val="20"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault>'
              '<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="240" w:lineRule="auto"/></w:pPr></w:pPrDefault>'
              '</w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/>'
              '<w:qFormat/></w:style><w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont">'
              '<w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/><w:unhideWhenUsed/>'
              "</w:style></w:styles>")
    settings = (XML_DECL + f'<w:settings {w}><w:defaultTabStop w:val="720"/>'
                '<w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word"'
                ' w:val="15"/></w:compat></w:settings>')
    body = "".join(f'<w:p><w:r><w:t xml:space="preserve">{esc(p)}</w:t></w:r></w:p>' for p in paragraphs)
    document = (XML_DECL + f"<w:document {w}><w:body>{body}<w:sectPr>"
                '<w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" '
                'w:left="1440" w:header="720" w:footer="720" w:gutter="0"/><w:cols w:space="720"/></w:sectPr>'
                "</w:body></w:document>")
    kind = OFFICE_TYPE + "wordprocessingml."
    return ooxml("word/document.xml", title, [
        ("word/document.xml", kind + "document.main+xml", document),
        ("word/_rels/document.xml.rels", None, relationships([("styles", "styles.xml"), ("settings", "settings.xml")])),
        ("word/styles.xml", kind + "styles+xml", styles),
        ("word/settings.xml", kind + "settings+xml", settings),
    ])


def xlsx(title, sheet, rows):
    """A small workbook of one sheet: a header row, then text and numbers."""
    main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    kind = OFFICE_TYPE + "spreadsheetml."

    def cell(ref, value):
        if isinstance(value, str):
            return f'<c r="{ref}" t="inlineStr"><is><t>{esc(value)}</t></is></c>'
        return f'<c r="{ref}"><v>{value}</v></c>'
    body = "".join(f'<row r="{r}">' + "".join(cell(f"{chr(65 + c)}{r}", v) for c, v in enumerate(row)) + "</row>"
                   for r, row in enumerate(rows, start=1))
    last = f"{chr(64 + max(len(row) for row in rows))}{len(rows)}"
    workbook = (XML_DECL + f'<workbook xmlns="{main_ns}" xmlns:r="{DOC_RELS}"><sheets>'
                f'<sheet name="{esc(sheet)}" sheetId="1" r:id="rId1"/></sheets></workbook>')
    worksheet = (XML_DECL + f'<worksheet xmlns="{main_ns}"><dimension ref="A1:{last}"/>'
                 f"<sheetData>{body}</sheetData>"
                 '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>')
    styles = (XML_DECL + f'<styleSheet xmlns="{main_ns}"><fonts count="1"><font><sz val="11"/>'
              '<name val="Liberation Sans"/><family val="2"/></font></fonts><fills count="2"><fill><patternFill '
              'patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1">'
              '<border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf '
              'numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" '
              'fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" '
              'xfId="0" builtinId="0"/></cellStyles></styleSheet>')
    return ooxml("xl/workbook.xml", title, [
        ("xl/workbook.xml", kind + "sheet.main+xml", workbook),
        ("xl/_rels/workbook.xml.rels", None,
         relationships([("worksheet", "worksheets/sheet1.xml"), ("styles", "styles.xml")])),
        ("xl/worksheets/sheet1.xml", kind + "worksheet+xml", worksheet),
        ("xl/styles.xml", kind + "styles+xml", styles),
    ])


def pptx(title, slides):
    """A 16:9 presentation of (title, shown) slides on one master and layout,
    a slide hidden where it is not shown."""
    ns = f'xmlns:a="{A_NS}" xmlns:r="{DOC_RELS}" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
    kind = OFFICE_TYPE + "presentationml."
    group = ('<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>'
             '<a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm>'
             "</p:grpSpPr>")

    def title_shape(name, text, placed):
        where = ('<a:xfrm><a:off x="838200" y="365125"/><a:ext cx="10515600" cy="1325563"/></a:xfrm>'
                 '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom>') if placed else ""
        return (f'<p:sp><p:nvSpPr><p:cNvPr id="2" name="{name}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>'
                f'<p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:spPr>{where}</p:spPr><p:txBody><a:bodyPr/>'
                f'<a:lstStyle/><a:p><a:r><a:rPr lang="en-US"/><a:t>{esc(text)}</a:t></a:r></a:p></p:txBody></p:sp>')
    mapping = '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>'
    master = (XML_DECL + f'<p:sldMaster {ns}><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef>'
              f'</p:bg><p:spTree>{group}{title_shape("Title Placeholder 1", "Title", True)}</p:spTree></p:cSld>'
              '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" '
              'accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" '
              'folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>'
              '<p:txStyles><p:titleStyle><a:lvl1pPr algn="l"><a:defRPr sz="4400"><a:solidFill><a:schemeClr '
              'val="tx1"/></a:solidFill><a:latin typeface="+mj-lt"/></a:defRPr></a:lvl1pPr></p:titleStyle>'
              "<p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>")
    layout = (XML_DECL + f'<p:sldLayout {ns} type="titleOnly" preserve="1"><p:cSld name="Title Only"><p:spTree>'
              f'{group}{title_shape("Title 1", "Title", False)}</p:spTree></p:cSld>{mapping}</p:sldLayout>')
    parts = [
        ("ppt/slideMasters/slideMaster1.xml", kind + "slideMaster+xml", master),
        ("ppt/slideMasters/_rels/slideMaster1.xml.rels", None,
         relationships([("slideLayout", "../slideLayouts/slideLayout1.xml"), ("theme", "../theme/theme1.xml")])),
        ("ppt/slideLayouts/slideLayout1.xml", kind + "slideLayout+xml", layout),
        ("ppt/slideLayouts/_rels/slideLayout1.xml.rels", None,
         relationships([("slideMaster", "../slideMasters/slideMaster1.xml")])),
        ("ppt/theme/theme1.xml", OFFICE_TYPE + "theme+xml", theme()),
        ("ppt/presProps.xml", kind + "presProps+xml", XML_DECL + f"<p:presentationPr {ns}/>"),
        ("ppt/viewProps.xml", kind + "viewProps+xml", XML_DECL + f"<p:viewPr {ns}/>"),
        ("ppt/tableStyles.xml", kind + "tableStyles+xml",
         XML_DECL + f'<a:tblStyleLst xmlns:a="{A_NS}" def="{{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}}"/>'),
    ]
    for i, (text, shown) in enumerate(slides, start=1):
        show = "" if shown else ' show="0"'
        slide = (XML_DECL + f"<p:sld {ns}{show}><p:cSld><p:spTree>{group}{title_shape('Title 1', text, False)}"
                 f"</p:spTree></p:cSld>{mapping}</p:sld>")
        parts.append((f"ppt/slides/slide{i}.xml", kind + "slide+xml", slide))
        parts.append((f"ppt/slides/_rels/slide{i}.xml.rels", None,
                      relationships([("slideLayout", "../slideLayouts/slideLayout1.xml")])))
    # rId1 the master, then the slides, then the presentation's own parts.
    targets = ([("slideMaster", "slideMasters/slideMaster1.xml")]
               + [("slide", f"slides/slide{i}.xml") for i in range(1, len(slides) + 1)]
               + [("presProps", "presProps.xml"), ("viewProps", "viewProps.xml"), ("theme", "theme/theme1.xml"),
                  ("tableStyles", "tableStyles.xml")])
    presentation = (XML_DECL + f'<p:presentation {ns} saveSubsetFonts="1"><p:sldMasterIdLst>'
                    '<p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>'
                    + "".join(f'<p:sldId id="{255 + i}" r:id="rId{i + 1}"/>' for i in range(1, len(slides) + 1))
                    + '</p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>'
                    "</p:presentation>")
    return ooxml("ppt/presentation.xml", title, [
        ("ppt/presentation.xml", kind + "presentation.main+xml", presentation),
        ("ppt/_rels/presentation.xml.rels", None, relationships(targets)),
    ] + parts)


def theme():
    """A complete DrawingML theme: colour, font and format schemes."""
    colours = [("dk1", '<a:sysClr val="windowText" lastClr="000000"/>'),
               ("lt1", '<a:sysClr val="window" lastClr="FFFFFF"/>')] + [
        (name, f'<a:srgbClr val="{rgb}"/>') for name, rgb in (
            ("dk2", "1F3A4D"), ("lt2", "E8E6DF"), ("accent1", "2E6B8A"), ("accent2", "B5651D"),
            ("accent3", "6E8B3D"), ("accent4", "7A4E8C"), ("accent5", "3F8F8A"), ("accent6", "A23B3B"),
            ("hlink", "1F5F99"), ("folHlink", "6B4F8F"))]
    fill = '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
    line = f'<a:ln w="{{}}" cap="flat" cmpd="sng" algn="ctr">{fill}<a:prstDash val="solid"/></a:ln>'
    fonts = '<a:latin typeface="{}"/><a:ea typeface=""/><a:cs typeface=""/>'
    return (XML_DECL + f'<a:theme xmlns:a="{A_NS}" name="Quillmere"><a:themeElements>'
            '<a:clrScheme name="Quillmere">' + "".join(f"<a:{n}>{c}</a:{n}>" for n, c in colours) + "</a:clrScheme>"
            f'<a:fontScheme name="Quillmere"><a:majorFont>{fonts.format("Liberation Sans")}</a:majorFont>'
            f"<a:minorFont>{fonts.format('Liberation Sans')}</a:minorFont></a:fontScheme>"
            f'<a:fmtScheme name="Quillmere"><a:fillStyleLst>{fill * 3}</a:fillStyleLst><a:lnStyleLst>'
            + "".join(line.format(w) for w in (6350, 12700, 19050)) + "</a:lnStyleLst><a:effectStyleLst>"
            + "<a:effectStyle><a:effectLst/></a:effectStyle>" * 3
            + f"</a:effectStyleLst><a:bgFillStyleLst>{fill * 3}</a:bgFillStyleLst></a:fmtScheme>"
            "</a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>")


# OpenDocument packages: the mimetype member first and stored, a manifest of
# every part, the content and its styles.

ODF_NS = {
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "style": "urn:oasis:names:tc:opendocument:xmlns:style:1.0",
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
    "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
    "draw": "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0",
    "presentation": "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0",
    "fo": "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0",
    "svg": "urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0",
    "of": "urn:oasis:names:tc:opendocument:xmlns:of:1.2",
    "dc": "http://purl.org/dc/elements/1.1/",
    "meta": "urn:oasis:names:tc:opendocument:xmlns:meta:1.0",
}
ODF_DECL = '<?xml version="1.0" encoding="UTF-8"?>\n'
ODF_FONTS = ("<office:font-face-decls>" + "".join(
    f'<style:font-face style:name="{name}" svg:font-family="&apos;{name}&apos;" '
    f'style:font-family-generic="{generic}" style:font-pitch="variable"/>'
    for name, generic in (("Liberation Serif", "roman"), ("Liberation Sans", "swiss"))) + "</office:font-face-decls>")


def odf_root(element, prefixes, body):
    """A root element `element` declaring the namespaces of `prefixes`, ODF 1.3."""
    declared = " ".join(f'xmlns:{p}="{ODF_NS[p]}"' for p in prefixes)
    return f'{ODF_DECL}<{element} {declared} office:version="1.3">{body}</{element.split()[0]}>'


def odf(mimetype, title, content, styles):
    """An OpenDocument package of `content` and `styles` (their root bodies)."""
    prefixes = ["office", "style", "text", "table", "draw", "presentation", "fo", "svg", "of"]
    meta = odf_root("office:document-meta", ["office", "meta", "dc"],
                    "<office:meta><meta:generator>Quillmere sample script</meta:generator>"
                    f"<dc:title>{esc(title)}</dc:title><meta:creation-date>2024-05-17T09:30:00</meta:creation-date>"
                    "<dc:date>2024-05-17T09:30:00</dc:date></office:meta>")
    parts = [("content.xml", odf_root("office:document-content", prefixes, ODF_FONTS + content)),
             ("styles.xml", odf_root("office:document-styles", prefixes, ODF_FONTS + styles)),
             ("meta.xml", meta)]
    manifest = (ODF_DECL + '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
                f'manifest:version="1.3"><manifest:file-entry manifest:full-path="/" manifest:version="1.3" '
                f'manifest:media-type="{mimetype}"/>'
                + "".join(f'<manifest:file-entry manifest:full-path="{name}" manifest:media-type="text/xml"/>'
                          for name, _ in parts) + "</manifest:manifest>")
    return zip_bytes([("mimetype", mimetype.encode(), True)] + [(name, xml.encode()) for name, xml in parts]
                     + [("META-INF/manifest.xml", manifest.encode())])


def odf_page(name, width, height, margin, orientation):
    """An automatic page layout `name`: the page's size, even margins and orientation."""
    return (f'<style:page-layout style:name="{name}"><style:page-layout-properties fo:page-width="{width}" '
            f'fo:page-height="{height}" fo:margin-top="{margin}" fo:margin-bottom="{margin}" '
            f'fo:margin-left="{margin}" fo:margin-right="{margin}" style:print-orientation="{orientation}"/>'
            "</style:page-layout>")


def odt(title, paragraphs):
    """A text document: body paragraphs in the Text body style on US Letter pages."""
    styles = ('<office:styles><style:default-style style:family="paragraph"><style:paragraph-properties '
              'style:writing-mode="page"/><style:text-properties style:font-name="Liberation Serif" '
              'fo:font-size="12pt" fo:language="en" fo:country="US"/></style:default-style>'
              '<style:style style:name="Standard" style:family="paragraph" style:class="text"/>'
              '<style:style style:name="Text_20_body" style:display-name="Text body" style:family="paragraph" '
              'style:parent-style-name="Standard" style:class="text"><style:paragraph-properties fo:margin-top="0in" '
              'fo:margin-bottom="0.0972in" fo:line-height="115%"/></style:style></office:styles>'
              "<office:automatic-styles>" + odf_page("pm1", "8.5in", "11in", "1in", "portrait")
              + '</office:automatic-styles><office:master-styles><style:master-page style:name="Standard" '
              'style:page-layout-name="pm1"/></office:master-styles>')
    body = "".join(f'<text:p text:style-name="Text_20_body">{esc(p)}</text:p>' for p in paragraphs)
    content = f"<office:automatic-styles/><office:body><office:text>{body}</office:text></office:body>"
    return odf("application/vnd.oasis.opendocument.text", title, content, styles)


def rtf(paragraphs):
    body = "".join(f"{p}\\par\n" for p in paragraphs)
    return ("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Helvetica;}}\n"
            f"\\pard\\f0\\fs24 {body}}}\n").encode()


def odp(title, slides):
    """A 16:9 presentation of (title, shown) slides on one master page, a
    slide hidden through its drawing-page style where it is not shown."""
    styles = ('<office:styles><style:style style:name="standard" style:family="graphic"><style:text-properties '
              'style:font-name="Liberation Sans" fo:font-size="18pt"/></style:style></office:styles>'
              '<office:automatic-styles>'
              + odf_page("PM1", "28cm", "15.75cm", "0cm", "landscape")
              + '<style:style style:name="Mdp1" style:family="drawing-page"><style:drawing-page-properties '
              'draw:background-size="full" draw:fill="none"/></style:style></office:automatic-styles>'
              '<office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1" '
              'draw:style-name="Mdp1"/></office:master-styles>')
    pages = "".join(
        f'<draw:page draw:name="page{i}" draw:style-name="{"dp1" if shown else "dp2"}" draw:master-page-name="Default">'
        '<draw:frame presentation:class="title" svg:width="25.2cm" svg:height="2.6cm" svg:x="1.4cm" svg:y="1cm">'
        f'<draw:text-box><text:p text:style-name="P1">{esc(text)}</text:p></draw:text-box></draw:frame></draw:page>'
        for i, (text, shown) in enumerate(slides, start=1))
    content = ('<office:automatic-styles><style:style style:name="dp1" style:family="drawing-page">'
               '<style:drawing-page-properties presentation:visibility="visible"/></style:style>'
               '<style:style style:name="dp2" style:family="drawing-page">'
               '<style:drawing-page-properties presentation:visibility="hidden"/></style:style>'
               '<style:style style:name="P1" style:family="paragraph"><style:text-properties fo:font-size="36pt"/>'
               "</style:style></office:automatic-styles>"
               f"<office:body><office:presentation>{pages}</office:presentation></office:body>")
    return odf("application/vnd.oasis.opendocument.presentation", title, content, styles)


def ods(title, sheet, rows):
    """A small spreadsheet of one table: a header row, then text, numbers and a total formula per row."""
    def cell(value, formula=None):
        if isinstance(value, str):
            return f'<table:table-cell office:value-type="string"><text:p>{esc(value)}</text:p></table:table-cell>'
        f = f' table:formula="{formula}"' if formula else ""
        return (f'<table:table-cell{f} office:value-type="float" office:value="{value}">'
                f'<text:p>{value}</text:p></table:table-cell>')
    body = ""
    for r, row in enumerate(rows, start=1):
        cells = "".join(cell(v) for v in row)
        if r > 1:
            cells += cell(row[-1] * 2, f"of:=[.C{r}]*2")
        body += f'<table:table-row table:style-name="ro1">{cells}</table:table-row>'
    content = ('<office:automatic-styles><style:style style:name="co1" style:family="table-column">'
               '<style:table-column-properties style:column-width="1.2in"/></style:style>'
               '<style:style style:name="ro1" style:family="table-row"><style:table-row-properties '
               'style:row-height="0.18in" style:use-optimal-row-height="false"/></style:style>'
               '<style:style style:name="ta1" style:family="table" style:master-page-name="Default">'
               '<style:table-properties table:display="true" style:writing-mode="lr-tb"/></style:style>'
               f'</office:automatic-styles><office:body><office:spreadsheet><table:table table:name="{esc(sheet)}" '
               'table:style-name="ta1"><table:table-column table:style-name="co1" table:number-columns-repeated="4"/>'
               f"{body}</table:table></office:spreadsheet></office:body>")
    styles = ('<office:styles><style:default-style style:family="table-cell"><style:text-properties '
              'style:font-name="Liberation Sans" fo:font-size="10pt" fo:language="en" fo:country="US"/>'
              '</style:default-style><style:style style:name="Default" style:family="table-cell"/></office:styles>'
              "<office:automatic-styles>" + odf_page("pm1", "8.5in", "11in", "0.7874in", "portrait")
              + '</office:automatic-styles><office:master-styles><style:master-page style:name="Default" '
              'style:page-layout-name="pm1"/></office:master-styles>')
    return odf("application/vnd.oasis.opendocument.spreadsheet", title, content, styles)


def fixture(relative):
    """A small file from the test fixtures (made once with an outside tool)."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "tests", "fixtures", relative), "rb") as f:
        return f.read()


def eml():
    msg = EmailMessage()
    msg["From"] = "Records Office <records@example.org>"
    msg["To"] = "Archive Team <archive@example.org>"
    msg["Subject"] = "Box 14 transfer list"
    msg["Date"] = "Fri, 17 May 2024 09:30:00 +0000"
    msg.set_content("Hello,\n\nPlease find the transfer list for box 14 below.\n\n"
                    + "\n".join(f"{i:3d}. Folder {i} - correspondence 19{50 + i}" for i in range(1, 41))
                    + "\n\nRegards,\nRecords Office\n")
    msg.add_alternative("<html><body><p>Please find the transfer list for box 14.</p></body></html>",
                        subtype="html")
    # A fixed boundary (the one the first sample drew), so that the file is the same every time.
    msg.set_boundary("===============9200320928566356357==")
    return bytes(msg)


def text_body(paragraphs):
    words = ("inventory ledger folder record volume series archive page count file box index "
             "transfer register minute report letter memo account schedule").split()
    lines = []
    for p in range(paragraphs):
        sentence = " ".join(words[(p * 7 + i) % len(words)] for i in range(60))
        lines.append(sentence.capitalize() + ".")
        lines.append("")
    return "\n".join(lines) + "\n"


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "samples")
    target = os.path.abspath(target)
    if os.path.isdir(target):
        shutil.rmtree(target)
    files = {
        "README.txt": b"Sample folder for the Quillmere demo: a few documents of each kind.\n",
        "letters/notes.txt": text_body(30).encode(),
        "letters/notes-copy.txt": text_body(30).encode(),
        "letters/transfer.eml": eml(),
        "letters/transfer-letter.docx": docx("Transfer letter", text_body(8).split("\n\n")[:-1]),
        "letters/finding-aid.odt": odt("Finding aid", text_body(5).split("\n\n")[:-1]),
        "letters/receipt.rtf": rtf(text_body(3).split("\n\n")[:-1]),
        "tables/boxes.csv": ("box,series,folders,pages\n" + "".join(
            f"{i},Series {i % 4},{i * 3},{i * 41}\n" for i in range(1, 121))).encode(),
        "tables/loans.tsv": ("loan\tborrower\tdays\n" + "".join(
            f"L{i:04d}\tReader {i}\t{i % 30}\n" for i in range(1, 61))).encode(),
        "tables/inventory.xlsx": xlsx("Inventory", "Inventory", [["Box", "Series", "Pages"]] +
                                      [[f"B{i:03d}", f"Series {i % 4}", i * 41] for i in range(1, 41)]),
        "tables/shelves.ods": ods("Shelves", "Shelves", [["Shelf", "Room", "Boxes"]] +
                                  [[f"S{i:02d}", f"Room {i % 3 + 1}", i * 6] for i in range(1, 31)]),
        "reports/annual-report.pdf": pdf([(612, 792)] * 3 + [(595, 842)] * 2),
        "reports/summary.pdf": pdf([(595, 842)]),
        "images/scan-0001.png": png(64, 48),
        "images/scan-0002.bmp": bmp(40, 30),
        "media/interview.wav": wav(2.5),
        "presentations/briefing.pptx": pptx("Briefing", [("Box 14 transfer", True), ("Draft figures", False),
                                                      ("Series and folders", True), ("Next steps", True)]),
        "presentations/review.odp": odp("Review", [("Inventory review", True), ("Findings", True),
                                                ("Held back", False)]),
        "media/clip.mp4": fixture("media/clip.mp4"),
        "media/tone.flac": fixture("media/tone.flac"),
        "archive/batch.zip": zip_bytes([
            ("batch/minutes.txt", text_body(12).encode()),
            ("batch/index.csv", b"item,pages\n1,4\n2,7\n"),
            ("batch/letter.pdf", pdf([(612, 792)] * 2)),
            ("batch/inner.zip", zip_bytes([("deep/memo.txt", b"A short memo.\n")])),
        ]),
    }
    for rel, data in sorted(files.items()):
        path = os.path.join(target, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        stamp = 1715938200  # 2024-05-17T09:30:00Z, so the folder is the same every time
        os.utime(path, (stamp, stamp))
    print(f"wrote {len(files)} files to {target}")


if __name__ == "__main__":
    main()
