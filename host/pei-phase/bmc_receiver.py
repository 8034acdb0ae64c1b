#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A BMC stand-in for QEMU's ipmi-bmc-extern device: logs every IPMI
request the guest sends and answers it with a chosen completion code.

QEMU connects to it as a client and speaks OpenIPMI's "VM" serial protocol:
a message is a sequence number, the network function and LUN, the command,
the data and a checksum (the two's complement of the sum of the bytes
before it), ended by 0xA0; a control command is ended by 0xA1. Inside
either, 0xA0, 0xA1 and 0xAA travel as 0xAA followed by the byte with bit 4
set. The answer is a message with the same sequence number, the request's
network function plus one, the command and the completion code.

    bmc_receiver.py --port N [--log FILE] [--answer CMD=CODE]...

Standalone, it serves until interrupted; the PEI-phase test runs it in a
thread.
"""

import argparse
import socket
import threading

MSG_END = 0xA0
CMD_END = 0xA1
ESCAPE = 0xAA


class Request:
    """One IPMI request as the BMC received it."""

    def __init__(self, netfn, lun, cmd, data):
        self.netfn = netfn
        self.lun = lun
        self.cmd = cmd
        self.data = bytes(data)

    def key(self):
        return (self.netfn, self.lun, self.cmd, self.data)

    def __str__(self):
        return (f"netfn=0x{self.netfn:02X} lun={self.lun} "
                f"cmd=0x{self.cmd:02X} len={len(self.data)} "
                f"data={self.data.hex(' ').upper()}")


def escape(payload):
    out = bytearray()
    for b in payload:
        if b in (MSG_END, CMD_END, ESCAPE):
            out += bytes((ESCAPE, b | 0x10))
        else:
            out.append(b)
    return bytes(out)


def checksum(payload):
    return -sum(payload) & 0xFF


class Receiver(threading.Thread):
    """Accepts QEMU's connection on 127.0.0.1 and answers its requests.

    answers maps a command number to the completion code sent for it;
    other commands get 0. Every request goes to self.requests, and as a
    line to the log file when one is given. Malformed frames (a bad
    checksum, too short) go to self.errors and are not answered.
    """

    def __init__(self, port=0, answers=None, log=None):
        super().__init__(daemon=True)
        self.answers = dict(answers or {})
        self.log = log
        self.requests = []
        self.errors = []
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.stopping = False

    def stop(self):
        self.stopping = True
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                self.serve(conn)

    def serve(self, conn):
        frame = bytearray()
        escaped = False
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            for b in chunk:
                if b == MSG_END:
                    reply = self.message(bytes(frame), escaped)
                    if reply:
                        conn.sendall(reply)
                    frame.clear()
                    escaped = False
                elif b == CMD_END:
                    # Control commands (protocol version, capabilities)
                    # need no answer.
                    frame.clear()
                    escaped = False
                elif b == ESCAPE:
                    escaped = True
                else:
                    frame.append(b & ~0x10 if escaped else b)
                    escaped = False

    def message(self, frame, escaped):
        if escaped or len(frame) < 4 or sum(frame) & 0xFF:
            self.note_error(f"malformed message {frame.hex(' ')}")
            return None
        seq, netfn_lun, cmd = frame[0], frame[1], frame[2]
        request = Request(netfn_lun >> 2, netfn_lun & 3, cmd, frame[3:-1])
        self.requests.append(request)
        if self.log:
            with open(self.log, "a", encoding="utf-8") as f:
                f.write(f"{request}\n")
        code = self.answers.get(cmd, 0)
        payload = bytes((seq, ((request.netfn + 1) << 2) | request.lun,
                         cmd, code))
        return escape(payload + bytes((checksum(payload),))) + bytes(
            (MSG_END,))

    def note_error(self, text):
        self.errors.append(text)
        if self.log:
            with open(self.log, "a", encoding="utf-8") as f:
                f.write(f"error: {text}\n")


def number(text):
    return int(text, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log")
    parser.add_argument("--answer", action="append", default=[],
                        metavar="CMD=CODE",
                        help="completion code for a command, e.g. 0x77=0xC1")
    args = parser.parse_args()
    answers = {}
    for item in args.answer:
        cmd, _, code = item.partition("=")
        answers[number(cmd)] = number(code)
    receiver = Receiver(args.port, answers, args.log)
    print(f"bmc_receiver: listening on 127.0.0.1:{receiver.port}",
          flush=True)
    try:
        receiver.run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
