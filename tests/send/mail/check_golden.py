"""Reads the golden message with Python's email parser: the headers, the text part
with its "." line, and each attachment decoding to the bytes the test wrote
(byte k of an n-byte attachment is (7k + 3) mod 256)."""
import email
import email.policy
import sys

raw = open(sys.argv[1], "rb").read()
assert raw.endswith(b"--\r\n."), "the message ends with the closing boundary and the end mark"
msg = email.message_from_bytes(raw[:-1], policy=email.policy.compat32)
assert msg["Subject"] == "Bug report of Kalo", msg["Subject"]
assert msg["From"] == '"Kalo Tester" <bugs@kalo.test>', msg["From"]
assert msg["To"] == "<dev@kalo.test>"
assert msg["Date"] == "Sun, 3 Mar 2024 09:05:07 +0100"
assert msg.is_multipart()
parts = msg.get_payload()
text = parts[0]
assert text.get_content_type() == "text/plain"
assert "\r\n.\r\n" in text.get_payload(), "the body's full-stop line is intact"

expected = [("empty.bin", 0, "application/octet-stream"), ("sixty.bin", 60, "application/octet-stream"),
            ("BugReport.zip", 61, "application/octet-stream"), ("SHOT.PnG", 100, "image/png")]
assert len(parts) == 1 + len(expected), len(parts)
for part, (name, size, ctype) in zip(parts[1:], expected):
    assert part.get_filename() == name, part.get_filename()
    assert part.get_content_type() == ctype, (name, part.get_content_type())
    data = part.get_payload(decode=True)
    assert data == bytes((k * 7 + 3) & 0xFF for k in range(size)), name
print("golden message parsed: %d attachments" % len(expected))
