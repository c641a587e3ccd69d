#!/usr/bin/env python3
"""Log records in the journal export format, for the log collector's benchmark.

  export_stream.py file PATH RECORDS       write RECORDS records to PATH
  export_stream.py paced FIFO RATE SECONDS LOGDIR FW
      write RATE records per second for SECONDS into FIFO (batches every 10 ms) and print, once a
      second, records written, records stored in LOGDIR (boot.log, log1.log, log2.log) and the lag
"""
import os
import struct
import sys
import time

FIELDS = ("_TRANSPORT=syslog\n_COMM=bench\n"
          )


def record(i, binary):
    """Record i: text fields, and every tenth one a binary field with newlines in its data."""
    head = ("__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n_BOOT_ID=0123456789abcdef0123456789abcdef\n"
            "PRIORITY=6\n_PID=%d\n" % (1700000000000000 + i, i, 1000 + i % 100)) + FIELDS
    body = head.encode()
    if binary and i % 10 == 0:
        data = b"line one\nline two\x00\x01=" + b"%08d" % i
        body += b"MESSAGE\n" + struct.pack("<Q", len(data)) + data + b"\n"
    else:
        body += b"MESSAGE=record %08d of the benchmark stream\n" % i
    return body + b"\n"


def fixed_record(i):
    """Records of one size, so stored bytes count records."""
    return b"MESSAGE=paced record %010d\n_PID=42\nPRIORITY=6\n\n" % i


def write_file(path, count):
    with open(path, "wb") as out:
        batch = []
        for i in range(count):
            batch.append(record(i, True))
            if len(batch) == 4096:
                out.write(b"".join(batch))
                batch = []
        out.write(b"".join(batch))


def stored_records(logdir, size):
    total = 0
    for name in ("boot.log", "log1.log", "log2.log"):
        try:
            total += os.path.getsize(os.path.join(logdir, name))
        except OSError:
            pass
    return total // size


def paced(fifo, rate, seconds, logdir, fw):
    size = len(fixed_record(0)) + len(("FW=%s\n" % fw).encode())
    out = os.open(fifo, os.O_WRONLY)
    start = time.monotonic()
    written = 0
    next_report = 1.0
    print("second written stored lag", flush=True)
    while True:
        now = time.monotonic() - start
        if now >= seconds:
            break
        due = min(int(now * rate), int(seconds * rate))
        if due > written:
            os.write(out, b"".join(fixed_record(i) for i in range(written, due)))
            written = due
        if now >= next_report:
            stored = stored_records(logdir, size)
            print("%d %d %d %d" % (next_report, written, stored, written - stored), flush=True)
            next_report += 1.0
        time.sleep(0.01)
    deadline = time.monotonic() + 30
    while stored_records(logdir, size) < written and time.monotonic() < deadline:
        time.sleep(0.01)
    catch_up = time.monotonic() - start - seconds
    stored = stored_records(logdir, size)
    print("end %d %d %d catch-up %.3f s" % (written, stored, written - stored, catch_up), flush=True)
    os.close(out)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "file":
        write_file(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 7 and sys.argv[1] == "paced":
        paced(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6])
    else:
        sys.exit(__doc__)
