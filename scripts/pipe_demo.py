#!/usr/bin/env python3
"""Shows a short exchange with kelvo-engine over its pipe protocol.

usage: pipe_demo.py ENGINE [ENGINE ARGS...]

Starts the engine with the given arguments, sends `hello`, `load`, `status`
and `shutdown` frames, prints each request, its reply and the events it
causes, then exits with the engine's exit status. `load` replies at once and
reports its outcome in events, so the demo reads on until `load.done` or
`load.error`. A frame is a 4-byte little-endian length followed by that many
bytes of JSON text. The engine's log goes to standard error as is.
"""
import json
import struct
import subprocess
import sys

# Each request with the event types that end its exchange (none: the reply).
REQUESTS = [
    ({"cmd": "hello", "id": 1, "app_version": "demo"}, ()),
    ({"cmd": "load", "id": 2, "model_id": "mock-demo", "context": 4096}, ("load.done", "load.error")),
    ({"cmd": "status", "id": 3}, ()),
    ({"cmd": "shutdown", "id": 4}, ()),
]
TIMEOUT_S = 30


def write_frame(pipe, message):
    body = json.dumps(message, separators=(",", ":")).encode()
    pipe.write(struct.pack("<I", len(body)) + body)
    pipe.flush()


def read_exact(pipe, n):
    data = b""
    while len(data) < n:
        chunk = pipe.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(pipe):
    header = read_exact(pipe, 4)
    if header is None:
        return None
    body = read_exact(pipe, struct.unpack("<I", header)[0])
    return None if body is None else body.decode("utf-8", "replace")


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    engine = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        closed = False
        for request, last_events in REQUESTS:
            print("-> " + json.dumps(request, separators=(",", ":")), flush=True)
            write_frame(engine.stdin, request)
            replied = False
            while not replied or last_events:
                text = read_frame(engine.stdout)
                if text is None:
                    print("<- (the engine closed its output)", flush=True)
                    closed = True
                    break
                print("<- " + text, flush=True)
                message = json.loads(text)
                if message.get("id") == request["id"] and "ok" in message:
                    replied = True
                if message.get("type") in last_events:
                    last_events = ()
            if closed:
                break
        engine.stdin.close()
        status = engine.wait(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        engine.kill()
        print("the engine did not exit in time", flush=True)
        return 1
    print("engine exited with status %d" % status, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
