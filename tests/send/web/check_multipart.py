"""Reads the golden multipart bodies back with Python's email parser: the form fields
in order and each file part's name, file name and bytes (byte k of an n-byte file is
(7k + 3) mod 256, as the test wrote it)."""
import email
import email.policy
import sys

BOUNDARY = "-" * 27 + "1A2B3C4D5E6F"
FIELDS = [("project", b"Kalo"), ("note", b"x = 5 &amp;lt;\r\nsecond line")]


def parts_of(path):
    raw = open(path, "rb").read()
    head = b"Content-Type: multipart/form-data; boundary=" + BOUNDARY.encode() + b"\r\n\r\n"
    msg = email.message_from_bytes(head + raw, policy=email.policy.compat32)
    assert msg.is_multipart() and not msg.defects, msg.defects
    return msg.get_payload()


def check(parts, files):
    assert len(parts) == len(FIELDS) + len(files), len(parts)
    for part, (name, value) in zip(parts, FIELDS):
        assert part.get_param("name", header="content-disposition") == name
        assert part.get_payload(decode=True) == value, part.get_payload()
    for part, (name, filename, size) in zip(parts[len(FIELDS):], files):
        assert part.get_param("name", header="content-disposition") == name, name
        assert (part.get_param("filename", header="content-disposition") or "") == filename, filename
        data = part.get_payload(decode=True) or b""
        assert data == bytes((k * 7 + 3) & 0xFF for k in range(size)), name


folder = sys.argv[1]
# the first of the files is missing: the first part is index 1
check(parts_of(folder + "/upload_body.txt"),
      [("cv_upload_file_1", "BugReport.zip", 300), ("cv_upload_file_2", "Empty.txt", 0)])
check(parts_of(folder + "/form_body.txt"), [("file", "BugReport.zip", 300), ("data", "", 0)])
print("multipart bodies parsed")
