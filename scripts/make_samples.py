#!/usr/bin/env python3
"""Writes the small mixed sample folder that the demo scans.

The folder can be made again on any machine from the standard library:
text, CSV, e-mail, PDF, images, media (two copied from the test
fixtures, which an outside tool made once), a ZIP archive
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


def docx(paragraphs):
    w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    rels = '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    body = "".join(f"<w:p><w:r><w:t>{p}</w:t></w:r></w:p>" for p in paragraphs)
    return zip_bytes([
        ("[Content_Types].xml", b'<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         b'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         b'<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
         b'wordprocessingml.document.main+xml"/></Types>'),
        ("_rels/.rels", f'{rels}<Relationship Id="rId1" Type="{rel}/officeDocument" Target="word/document.xml"/>'
         "</Relationships>".encode()),
        ("word/document.xml", f'<?xml version="1.0" encoding="UTF-8"?><w:document {w}><w:body>{body}<w:sectPr>'
         '<w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:left="1440" w:right="1440" w:top="1440" w:bottom="1440" '
         'w:gutter="0"/></w:sectPr></w:body></w:document>'.encode()),
    ])


def odt(paragraphs):
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"')
    body = "".join(f"<text:p>{p}</text:p>" for p in paragraphs)
    return zip_bytes([
        ("mimetype", b"application/vnd.oasis.opendocument.text"),
        ("content.xml", f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {ns} office:version="1.3">'
         f"<office:body><office:text>{body}</office:text></office:body></office:document-content>".encode()),
    ])


def rtf(paragraphs):
    body = "".join(f"{p}\\par\n" for p in paragraphs)
    return ("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Helvetica;}}\n"
            f"\\pard\\f0\\fs24 {body}}}\n").encode()


def pptx(shows):
    """A PPTX presentation: one slide per entry, hidden where it is False."""
    ns = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    rels_ns = 'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
    members = [
        ("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="xml" ContentType="application/xml"/></Types>'),
        ("_rels/.rels", f'<Relationships {rels_ns}><Relationship Id="rId1" Type="{rel}/officeDocument" '
         'Target="ppt/presentation.xml"/></Relationships>'),
        ("ppt/presentation.xml", f'<p:presentation {ns} xmlns:r="{rel}"><p:sldIdLst>' + "".join(
            f'<p:sldId id="{256 + i}" r:id="rId{i + 1}"/>' for i in range(len(shows))) + "</p:sldIdLst></p:presentation>"),
        ("ppt/_rels/presentation.xml.rels", f"<Relationships {rels_ns}>" + "".join(
            f'<Relationship Id="rId{i + 1}" Type="{rel}/slide" Target="slides/slide{i + 1}.xml"/>'
            for i in range(len(shows))) + "</Relationships>"),
    ]
    for i, shown in enumerate(shows):
        show = "" if shown else ' show="0"'
        members.append((f"ppt/slides/slide{i + 1}.xml", f"<p:sld {ns}{show}><p:cSld/></p:sld>"))
    return zip_bytes([(name, data.encode()) for name, data in members])


def odp(shows):
    """An ODP presentation: one page per entry, hidden through its drawing-page style where it is False."""
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"')
    pages = "".join(f'<draw:page draw:name="page{i + 1}" draw:style-name="{"dp1" if shown else "dp2"}"/>'
                    for i, shown in enumerate(shows))
    content = (f'<office:document-content {ns} office:version="1.3"><office:automatic-styles>'
               '<style:style style:name="dp1" style:family="drawing-page"/>'
               '<style:style style:name="dp2" style:family="drawing-page">'
               '<style:drawing-page-properties presentation:visibility="hidden"/></style:style>'
               f"</office:automatic-styles><office:body><office:presentation>{pages}</office:presentation>"
               "</office:body></office:document-content>")
    return zip_bytes([("mimetype", b"application/vnd.oasis.opendocument.presentation"),
                      ("content.xml", content.encode())])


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


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def xlsx(rows):
    """A small workbook of one sheet: a header row, then text and numbers."""
    main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    pkg = "http://schemas.openxmlformats.org/package/2006/relationships"
    kind = "application/vnd.openxmlformats-officedocument.spreadsheetml."

    def cell(ref, value):
        if isinstance(value, str):
            return f'<c r="{ref}" t="inlineStr"><is><t>{value}</t></is></c>'
        return f'<c r="{ref}"><v>{value}</v></c>'
    body = "".join(f'<row r="{r}">' + "".join(cell(f"{chr(65 + c)}{r}", v) for c, v in enumerate(row)) + "</row>"
                   for r, row in enumerate(rows, start=1))
    parts = [
        ("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         f'<Override PartName="/xl/workbook.xml" ContentType="{kind}sheet.main+xml"/>'
         f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{kind}worksheet+xml"/></Types>'),
        ("_rels/.rels", f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rel}/officeDocument" '
         'Target="xl/workbook.xml"/></Relationships>'),
        ("xl/workbook.xml", f'<workbook xmlns="{main_ns}" xmlns:r="{rel}"><sheets>'
         '<sheet name="Inventory" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" '
         f'Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'),
        ("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{main_ns}"><sheetData>{body}</sheetData></worksheet>'),
    ]
    return zip_bytes([(name, text.encode()) for name, text in parts])


def ods(rows):
    """A small spreadsheet of one table: a header row, then text, numbers and a total formula per row."""
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
          'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"')

    def cell(value, formula=None):
        if isinstance(value, str):
            return f'<table:table-cell office:value-type="string"><text:p>{value}</text:p></table:table-cell>'
        f = f' table:formula="{formula}"' if formula else ""
        return (f'<table:table-cell{f} office:value-type="float" office:value="{value}">'
                f'<text:p>{value}</text:p></table:table-cell>')
    body = ""
    for r, row in enumerate(rows, start=1):
        cells = "".join(cell(v) for v in row)
        if r > 1:
            cells += cell(row[-1] * 2, f"of:=[.C{r}]*2")
        body += f'<table:table-row table:style-name="ro1">{cells}</table:table-row>'
    content = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {ns} office:version="1.3">'
               '<office:automatic-styles><style:style style:name="co1" style:family="table-column">'
               '<style:table-column-properties style:column-width="1.2in"/></style:style>'
               '<style:style style:name="ro1" style:family="table-row"><style:table-row-properties '
               'style:row-height="0.18in" style:use-optimal-row-height="false"/></style:style>'
               '</office:automatic-styles><office:body><office:spreadsheet><table:table table:name="Shelves">'
               '<table:table-column table:style-name="co1" table:number-columns-repeated="4"/>'
               f'{body}</table:table></office:spreadsheet></office:body></office:document-content>')
    manifest = ('<?xml version="1.0" encoding="UTF-8"?><manifest:manifest '
                'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">'
                '<manifest:file-entry manifest:full-path="/" '
                'manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
                '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
                '</manifest:manifest>')
    return zip_bytes([("mimetype", b"application/vnd.oasis.opendocument.spreadsheet"),
                      ("META-INF/manifest.xml", manifest.encode()), ("content.xml", content.encode())])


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
        "letters/transfer-letter.docx": docx(text_body(8).split("\n\n")[:-1]),
        "letters/finding-aid.odt": odt(text_body(5).split("\n\n")[:-1]),
        "letters/receipt.rtf": rtf(text_body(3).split("\n\n")[:-1]),
        "tables/boxes.csv": ("box,series,folders,pages\n" + "".join(
            f"{i},Series {i % 4},{i * 3},{i * 41}\n" for i in range(1, 121))).encode(),
        "tables/loans.tsv": ("loan\tborrower\tdays\n" + "".join(
            f"L{i:04d}\tReader {i}\t{i % 30}\n" for i in range(1, 61))).encode(),
        "tables/inventory.xlsx": xlsx([["Box", "Series", "Pages"]] +
                                      [[f"B{i:03d}", f"Series {i % 4}", i * 41] for i in range(1, 41)]),
        "tables/shelves.ods": ods([["Shelf", "Room", "Boxes"]] +
                                  [[f"S{i:02d}", f"Room {i % 3 + 1}", i * 6] for i in range(1, 31)]),
        "reports/annual-report.pdf": pdf([(612, 792)] * 3 + [(595, 842)] * 2),
        "reports/summary.pdf": pdf([(595, 842)]),
        "images/scan-0001.png": png(64, 48),
        "images/scan-0002.bmp": bmp(40, 30),
        "media/interview.wav": wav(2.5),
        "presentations/briefing.pptx": pptx([True, False, True, True]),
        "presentations/review.odp": odp([True, True, False]),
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
