#!/usr/bin/python3
"""A small SQL Server stand-in for the tests: it speaks enough TDS (7.2 and 7.4) for
FreeTDS's ODBC driver, tsql and isql, and answers from a real SQLite database built from
the project's own scripts.

Every Transact-SQL text of the service's query catalogue is mapped to its SQLite twin (the
catalogue is a JSON file printed by query_catalogue_dump); a procedure RPC runs the
embedded procedure the way the embedded back end runs it: the body of its sysProcedure
row in one transaction, parameters bound by name, outputs from the last row returned,
raise_error() as a server error.

    tds_test_server.py --db FILE --catalogue FILE [--log FILE] [options]

It listens on 127.0.0.1, port 0 (or --port), and prints the port on stdout when ready.
Faults are given with --fault JSON (repeatable) or, while it runs, as lines on stdin:

    fault {"on": "rpc", "match": "ComPSubsidyMachine", "action": "drop"}
    clear                 forget every fault
    drop-all              close every open connection now (connections the server closed
                          while the client was idle)
    quit

A fault has: on (login, batch, rpc or any), match (a piece of the text or the procedure
name, without regard to case), skip (matching requests let through first), times (how
often it fires, 0 = always), and action:
    delay    answer after "seconds" (an attention cancels the request, as a server does);
             with "execute": true the request runs first and its transaction commits, and
             an attention within the delay then loses the answer (commit, then a time-out)
    drop     close the connection without an answer; with "execute": true after running
             the request (its transaction committed, the answer lost with the connection)
    answer_then_drop  answer, then close the connection
    error    a server error: "number" (50000), "message", "severity" (16)
    refuse   (login) error 18456
    never    read and ignore everything on this connection, attention included

The log (--log) is JSON lines: logins (user, database, app, TDS version, packet size;
the password only as whether it matched), texts, RPC names with their parameters
(value, TDS type, status flags), the faults that fired and every error answered.
"""

import argparse
import datetime
import json
import os
import re
import select
import socket
import sqlite3
import ssl
import struct
import sys
import threading
import time

# ---- packet and token constants ------------------------------------------------------

PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_RETURNVALUE = 0xAC
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_ENVCHANGE = 0xE3
TOK_RETURNSTATUS = 0x79
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF

DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_COUNT = 0x10
DONE_ATTN = 0x20

T_INTN = 0x26
T_BITN = 0x68
T_FLTN = 0x6D
T_MONEYN = 0x6E
T_DATETIMN = 0x6F
T_DECIMALN = 0x6A
T_NUMERICN = 0x6C
T_DATEN = 0x28
T_TIMEN = 0x29
T_DATETIME2N = 0x2A
T_DATETIMEOFFSETN = 0x2B
T_BIGVARCHR = 0xA7
T_BIGCHAR = 0xAF
T_NVARCHAR = 0xE7
T_NCHAR = 0xEF
T_BIGVARBIN = 0xA5
T_BIGBINARY = 0xAD
T_TEXT = 0x23
T_NTEXT = 0x63
T_IMAGE = 0x22
T_GUID = 0x24
FIXED = {0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x3B: 4, 0x3E: 8, 0x3D: 8, 0x3A: 4,
         0x3C: 8, 0x7A: 4, 0x1F: 0}
TYPE_NAMES = {T_INTN: "INTN", T_BITN: "BITN", T_FLTN: "FLTN", T_MONEYN: "MONEYN",
              T_DATETIMN: "DATETIMN", T_DECIMALN: "DECIMALN", T_NUMERICN: "NUMERICN",
              T_DATEN: "DATEN", T_TIMEN: "TIMEN", T_DATETIME2N: "DATETIME2N",
              T_DATETIMEOFFSETN: "DATETIMEOFFSETN", T_BIGVARCHR: "BIGVARCHR",
              T_BIGCHAR: "BIGCHAR", T_NVARCHAR: "NVARCHAR", T_NCHAR: "NCHAR",
              T_BIGVARBIN: "BIGVARBIN", T_BIGBINARY: "BIGBINARY", T_TEXT: "TEXT",
              T_NTEXT: "NTEXT", T_IMAGE: "IMAGE", T_GUID: "GUID", 0x30: "INT1", 0x32: "BIT",
              0x34: "INT2", 0x38: "INT4", 0x7F: "INT8", 0x3B: "FLT4", 0x3E: "FLT8",
              0x3D: "DATETIME", 0x3A: "DATETIM4", 0x3C: "MONEY", 0x7A: "MONEY4"}

# Collation bytes: LCID in the low 20 bits, then the flag bits, then the sort id.
# Chinese_PRC_CI_AS: case- kana- and width-insensitive, code page 936 (GBK).
COLLATIONS = {
    "gbk": (bytes([0x04, 0x08, 0xD0, 0x00, 0x00]), "gbk", "Chinese_PRC_CI_AS"),
    # Latin1_General_100_CI_AS_SC_UTF8: the fUTF8 flag on, version 2.
    "utf8": (bytes([0x09, 0x04, 0x10, 0x24, 0x00]), "utf-8", "Latin1_General_100_CI_AS_SC_UTF8"),
}
TDS_VERSIONS = {"7.4": 0x74000004, "7.2": 0x72090002}
EPOCH_1900 = datetime.datetime(1900, 1, 1)
SERVER_NAME = "TDSTEST"

# ---- small helpers ------------------------------------------------------------------


def ucs2(s):
    return s.encode("utf-16-le")


def b_varchar(s):
    data = ucs2(s)
    return bytes([len(data) // 2]) + data


def us_varchar(s):
    data = ucs2(s)
    return struct.pack("<H", len(data) // 2) + data


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("message ends early")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def b_varchar(self):
        n = self.u8()
        return self.take(2 * n).decode("utf-16-le")

    def us_varchar(self):
        n = self.u16()
        return self.take(2 * n).decode("utf-16-le")

    def left(self):
        return len(self.data) - self.pos


class ProtocolError(Exception):
    pass


class ConnectionDropped(Exception):
    """The connection is to be closed now without another word."""


class SqlError(Exception):
    def __init__(self, message, number=50000, severity=16, state=1):
        super().__init__(message)
        self.number = number
        self.severity = severity
        self.state = state


def like_to_regex(pattern, escape="\\"):
    out = ""
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if escape and c == escape and i + 1 < len(pattern):
            out += re.escape(pattern[i + 1])
            i += 2
            continue
        out += ".*" if c == "%" else "." if c == "_" else re.escape(c)
        i += 1
    return re.compile("^" + out + "$", re.IGNORECASE | re.DOTALL)


def datetime_from_text(text):
    """The embedded database's date-time text as a datetime, or None."""
    m = re.match(r"^\s*(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?\s*$",
                 text)
    if not m:
        return None
    y, mo, d, h, mi, s, frac = m.groups()
    micro = int((frac or "0")[:6].ljust(6, "0"))
    try:
        return datetime.datetime(int(y), int(mo), int(d), int(h or 0), int(mi or 0), int(s or 0),
                                 micro)
    except ValueError:
        return None


def stored_text(dt):
    """The form the embedded back end binds a date-time in: YYYY-MM-DD HH:NN:SS.ZZZ."""
    return dt.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (dt.microsecond // 1000)


# ---- the query catalogue ------------------------------------------------------------


class Catalogue:
    """Transact-SQL texts of the service and their SQLite twins. A text is a list of
    pieces: literal text, a spliced-in number {"num": k}, or a bound parameter
    {"param": "Name"} (on the wire @P1..., in the twin :Name)."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.entries = []
        for e in data["texts"]:
            rx = ""
            nparam = 0
            for piece in e["tsql"]:
                if isinstance(piece, str):
                    rx += re.escape(piece)
                elif "num" in piece:
                    rx += r"(?P<n%d>-?\d+)" % piece["num"]
                else:
                    nparam += 1
                    rx += r"@P%d\b" % nparam
            self.entries.append((e["name"], re.compile("^" + rx + "$", re.DOTALL), e))

    def lookup(self, text):
        """(name, SQLite text, parameter names in wire order) or None."""
        for name, rx, e in self.entries:
            m = rx.match(text)
            if not m:
                continue
            twin = ""
            for piece in e["sqlite"]:
                if isinstance(piece, str):
                    twin += piece
                elif "num" in piece:
                    twin += m.group("n%d" % piece["num"])
                else:
                    twin += ":" + piece["param"]
            params = [p["param"] for p in e["tsql"] if isinstance(p, dict) and "param" in p]
            return name, twin, params
        return None


# ---- faults ---------------------------------------------------------------------------


class Faults:
    def __init__(self, log):
        self.lock = threading.Lock()
        self.rules = []
        self.log = log

    def add(self, rule):
        rule = dict(rule)
        rule.setdefault("on", "any")
        rule.setdefault("skip", 0)
        rule.setdefault("times", 1)
        rule["fired"] = 0
        with self.lock:
            self.rules.append(rule)

    def clear(self):
        with self.lock:
            self.rules = []

    def take(self, kind, text):
        """The fault that fires for this request, if any."""
        with self.lock:
            for rule in self.rules:
                if rule["on"] not in ("any", kind):
                    continue
                if rule.get("match") and rule["match"].lower() not in (text or "").lower():
                    continue
                if rule["skip"] > 0:
                    rule["skip"] -= 1
                    continue
                if rule["times"] and rule["fired"] >= rule["times"]:
                    continue
                rule["fired"] += 1
                shown = {k: v for k, v in rule.items() if k != "fired"}
                self.log.write({"event": "fault", "kind": kind, "fault": shown})
                return rule
        return None


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.f = open(path, "a", encoding="utf-8") if path else None

    def write(self, record):
        record = dict(record)
        record["t"] = round(time.time(), 3)
        line = json.dumps(record, ensure_ascii=False, default=str)
        with self.lock:
            if self.f:
                self.f.write(line + "\n")
                self.f.flush()
            if os.environ.get("TDS_TEST_SERVER_TRACE"):
                print(line, file=sys.stderr, flush=True)


# ---- the embedded procedures and queries ----------------------------------------------


class Database:
    """One session's SQLite connection, with the embedded back end's rules."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, timeout=10, isolation_level=None,
                                  check_same_thread=False)
        self.raised = None
        self.db.create_function("raise_error", 1, self._raise_error)
        self.db.execute("PRAGMA foreign_keys = ON")
        self.db.execute("PRAGMA synchronous = FULL")

    def close(self):
        self.db.close()

    def _raise_error(self, message):
        self.raised = message if message is not None else "error raised by the procedure"
        raise ValueError(self.raised)

    def _error(self, e):
        if self.raised is not None:
            msg, self.raised = self.raised, None
            return SqlError(msg)
        return SqlError(str(e))

    def query(self, text, params):
        """Columns and rows of the first result, and the rows changed."""
        self.raised = None
        try:
            cur = self.db.execute(text, params)
            rows = cur.fetchall()
            columns = [d[0] for d in cur.description] if cur.description else None
            return columns, rows, cur.rowcount
        except sqlite3.Error as e:
            raise self._error(e)

    def procedure(self, name):
        row = self.db.execute("SELECT procName, procBody FROM sysProcedure WHERE procName = ?",
                              (name,)).fetchone()
        if not row:
            return None
        params = self.db.execute(
            "SELECT paramName, direction, dataType, size, ordinal FROM sysProcedureParam "
            "WHERE procName = ? ORDER BY ordinal", (row[0],)).fetchall()
        plist = []
        for pname, direction, dtype, size, ordinal in params:
            if not pname.startswith("@"):
                pname = "@" + pname
            plist.append({"name": pname, "dir": direction.upper(), "type": dtype.lower(),
                          "size": size or 0, "ordinal": ordinal})
        return {"name": row[0], "body": row[1] or "", "params": plist}

    @staticmethod
    def coerce(value, dtype, pname):
        if value is None:
            return None
        try:
            if dtype == "int":
                if isinstance(value, str):
                    return int(float(value.strip())) if value.strip() else None
                return int(value)
            if dtype == "float":
                return float(value)
            if dtype == "text":
                if isinstance(value, float) and value == int(value):
                    return str(int(value)) if abs(value) < 1e15 else repr(value)
                return value if isinstance(value, str) else str(value)
            if dtype == "datetime":
                if isinstance(value, datetime.datetime):
                    return value
                dt = datetime_from_text(str(value))
                if dt is None:
                    raise ValueError("'%s' is not a date and time" % value)
                return dt
        except (ValueError, OverflowError) as e:
            raise SqlError("Parameter %s: %s" % (pname, e), number=8114)
        return value

    @staticmethod
    def statements(body):
        out, current = [], ""
        for line in body.splitlines(keepends=True):
            current += line
            if sqlite3.complete_statement(current):
                if current.strip():
                    out.append(current)
                current = ""
        rest = "\n".join(l for l in current.splitlines() if not l.strip().startswith("--"))
        if rest.strip():
            out.append(current)
        return out

    def run_procedure(self, proc, values):
        """values: parameter name (lower case, with @) -> value. Returns (status, outputs)."""

        class Bound(dict):
            def __missing__(self, key):
                return dict.get(self, key.lower())

        bound = Bound()
        for p in proc["params"]:
            key = p["name"][1:].lower()
            v = values.get(p["name"].lower()) if p["dir"] in ("IN", "INOUT") else None
            v = self.coerce(v, p["type"], p["name"])
            bound[key] = stored_text(v) if isinstance(v, datetime.datetime) else v
        self.raised = None
        last_cols, last_row = [], None
        try:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                for st in self.statements(proc["body"]):
                    cur = self.db.execute(st, bound)
                    rows = cur.fetchall()
                    if rows and cur.description:
                        last_cols = [d[0] for d in cur.description]
                        last_row = rows[-1]
                self.db.execute("COMMIT")
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
        except sqlite3.Error as e:
            raise self._error(e)
        outputs = {}
        status = 0
        for p in proc["params"]:
            if p["dir"] == "IN":
                continue
            key = p["name"][1:].lower()
            found = False
            v = None
            for i, c in enumerate(last_cols):
                if c.lstrip("@:$").lower() == key:
                    v = self.coerce(last_row[i], p["type"], p["name"])
                    found = True
            if not found:
                if p["dir"] == "INOUT":
                    v = self.coerce(bound[key], p["type"], p["name"])
                elif p["dir"] == "RETURN":
                    v = 0
            if p["dir"] == "RETURN":
                status = int(v or 0)
            else:
                outputs[p["name"]] = v
        return status, outputs


# ---- value encoding -------------------------------------------------------------------


def encode_datetime(dt):
    delta = dt - EPOCH_1900
    days = delta.days
    ticks = round((delta.seconds + delta.microseconds / 1e6) * 300)
    return struct.pack("<iI", days, ticks)


def decode_datetime(data):
    days, ticks = struct.unpack("<iI", data)
    return EPOCH_1900 + datetime.timedelta(days=days, milliseconds=round(ticks * 10 / 3))


class Column:
    """A result column or output parameter as the server describes it."""

    def __init__(self, name, kind, size=0):
        self.name = name
        self.kind = kind  # int, bigint, smallint, tinyint, float, datetime, varchar, nvarchar
        self.size = size

    def type_info(self, session):
        k = self.kind
        if k in ("int", "bigint", "smallint", "tinyint"):
            return bytes([T_INTN, {"int": 4, "bigint": 8, "smallint": 2, "tinyint": 1}[k]])
        if k == "float":
            return bytes([T_FLTN, 8])
        if k == "datetime":
            return bytes([T_DATETIMN, 8])
        if k == "nvarchar":
            return bytes([T_NVARCHAR]) + struct.pack("<H", max(2, 2 * self.size)) + session.collation
        return bytes([T_BIGVARCHR]) + struct.pack("<H", max(1, min(self.size or 8000, 8000))) + \
            session.collation

    def value(self, v, session):
        k = self.kind
        if k in ("int", "bigint", "smallint", "tinyint"):
            if v is None:
                return b"\x00"
            n = {"int": 4, "bigint": 8, "smallint": 2, "tinyint": 1}[k]
            fmt = {4: "<i", 8: "<q", 2: "<h", 1: "<B"}[n]
            return bytes([n]) + struct.pack(fmt, int(v))
        if k == "float":
            return b"\x00" if v is None else b"\x08" + struct.pack("<d", float(v))
        if k == "datetime":
            return b"\x00" if v is None else b"\x08" + encode_datetime(v)
        if v is None:
            return b"\xff\xff"
        if not isinstance(v, str):
            v = str(v)
        data = ucs2(v) if k == "nvarchar" else v.encode(session.charset, errors="replace")
        if k != "nvarchar" and self.size:
            data = data[:max(1, min(self.size, 8000))]
        return struct.pack("<H", len(data)) + data


def columns_for(names, rows):
    cols = []
    for i, name in enumerate(names):
        values = [r[i] for r in rows if r[i] is not None]
        if values and all(isinstance(v, int) for v in values):
            kind = "int" if all(-2**31 <= v < 2**31 for v in values) else "bigint"
        elif values and all(isinstance(v, (int, float)) for v in values):
            kind = "float"
        else:
            kind = "varchar"
        cols.append(Column(name or "", kind, 8000))
    return cols


# ---- one client connection ------------------------------------------------------------


class Session(threading.Thread):
    def __init__(self, server, sock, addr):
        super().__init__(daemon=True)
        self.server = server
        self.sock = sock
        self.addr = addr
        self.log = server.log
        self.collation, self.charset, self.collation_name = COLLATIONS[server.args.collation]
        self.tds_version = TDS_VERSIONS[server.args.tds]
        self.packet_size = 4096
        self.database = server.args.database
        self.db = None
        self.tls = None  # (SSLObject, incoming, outgoing) once TLS carries everything
        self.pending = b""  # bytes read from the socket beyond the last packet
        self.plain = b""  # decrypted bytes not yet taken
        self.closed = False
        self.prepared = {}

    # -- transport --

    def _recv_raw(self, timeout=None):
        if timeout is not None:
            r, _, _ = select.select([self.sock], [], [], timeout)
            if not r:
                return None
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionDropped()
        return data

    def _fill(self, n, timeout=None):
        """At least n bytes of the (decrypted) stream, or None on time-out."""
        while len(self.plain) < n:
            if self.tls:
                obj, incoming, _ = self.tls
                try:
                    chunk = obj.read(65536)
                    if not chunk:
                        raise ConnectionDropped()
                    self.plain += chunk
                    continue
                except ssl.SSLWantReadError:
                    pass
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    raise ConnectionDropped()
                data = self._recv_raw(timeout)
                if data is None:
                    return None
                incoming.write(data)
            else:
                data = self._recv_raw(timeout)
                if data is None:
                    return None
                self.plain += data
        return True

    def read_packet(self, timeout=None):
        """(type, status, payload) of one packet, or None on time-out."""
        if self._fill(8, timeout) is None:
            return None
        ptype, status, length = struct.unpack(">BBH", self.plain[:4])
        if length < 8:
            raise ProtocolError("packet length %d" % length)
        self._fill(length)
        payload = self.plain[8:length]
        self.plain = self.plain[length:]
        return ptype, status, payload

    def read_message(self, timeout=None):
        """A whole message (packets up to the one marked last)."""
        first = self.read_packet(timeout)
        if first is None:
            return None
        ptype, status, payload = first
        while not status & 0x01:
            _, status, more = self.read_packet()
            payload += more
        return ptype, payload

    def _send_bytes(self, data):
        if self.tls:
            obj, _, outgoing = self.tls
            obj.write(data)
            data = outgoing.read()
        self.sock.sendall(data)

    def send_message(self, ptype, payload):
        room = self.packet_size - 8
        chunks = [payload[i:i + room] for i in range(0, len(payload), room)] or [b""]
        out = b""
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            out += struct.pack(">BBHHBB", ptype, 0x01 if last else 0x00, len(chunk) + 8, 0,
                               (i + 1) % 256, 0) + chunk
        self._send_bytes(out)

    # -- tokens --

    def done(self, token=TOK_DONE, status=0, count=0, cmd=0xC1):
        # Inside an RPC more tokens always follow (at least the RETURNSTATUS and DONEPROC);
        # without the flag the client takes the answer for complete.
        if token == TOK_DONEINPROC:
            status |= DONE_MORE
        if count:
            status |= DONE_COUNT
        return bytes([token]) + struct.pack("<HHQ", status, cmd, count)

    def message(self, token, number, text, severity, state=1, proc=""):
        body = struct.pack("<IBB", number, state, severity) + us_varchar(text) + \
            b_varchar(SERVER_NAME) + b_varchar(proc) + struct.pack("<I", 1)
        return bytes([token]) + struct.pack("<H", len(body)) + body

    def error(self, e, proc=""):
        self.log.write({"event": "error", "number": e.number, "message": str(e)})
        return self.message(TOK_ERROR, e.number, str(e), e.severity, e.state, proc)

    def envchange(self, kind, new, old):
        body = bytes([kind]) + new + old
        return bytes([TOK_ENVCHANGE]) + struct.pack("<H", len(body)) + body

    def result_set(self, cols, rows):
        out = bytes([TOK_COLMETADATA]) + struct.pack("<H", len(cols))
        for c in cols:
            out += struct.pack("<IH", 0, 0x0001) + c.type_info(self) + b_varchar(c.name)
        for r in rows:
            out += bytes([TOK_ROW]) + b"".join(c.value(v, self) for c, v in zip(cols, r))
        return out

    def return_value(self, ordinal, name, col, value):
        return bytes([TOK_RETURNVALUE]) + struct.pack("<H", ordinal) + b_varchar(name) + \
            b"\x01" + struct.pack("<IH", 0, 0x0001) + col.type_info(self) + col.value(value, self)

    # -- the conversation --

    def run(self):
        try:
            self.conversation()
        except (ConnectionDropped, ConnectionResetError, BrokenPipeError, OSError):
            pass
        except ProtocolError as e:
            self.log.write({"event": "protocol_error", "message": str(e)})
        except Exception as e:  # a fault of the server itself: say so, keep serving others
            self.log.write({"event": "server_fault", "message": repr(e)})
            import traceback
            traceback.print_exc()
        finally:
            self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.db:
            self.db.close()
        self.server.forget(self)
        self.log.write({"event": "closed"})

    def conversation(self):
        msg = self.read_message()
        if msg is None:
            return
        ptype, payload = msg
        if ptype == PKT_PRELOGIN:
            self.prelogin(payload)
            msg = self.read_message()
            if msg is None:
                return
            ptype, payload = msg
        if ptype != PKT_LOGIN7:
            raise ProtocolError("expected LOGIN7, got packet type 0x%02x" % ptype)
        if not self.login(payload):
            return
        while True:
            msg = self.read_message()
            ptype, payload = msg
            if ptype == PKT_ATTENTION:
                self.send_message(PKT_REPLY, self.done(status=DONE_ATTN))
                continue
            self.request(ptype, payload)

    def prelogin(self, payload):
        r = Reader(payload)
        options = {}
        while True:
            t = r.u8()
            if t == 0xFF:
                break
            off, length = struct.unpack(">HH", r.take(4))
            options[t] = payload[off:off + length]
        client_enc = options.get(1, b"\x02")[0]
        mode = self.server.args.encrypt
        answer = {"not_sup": 2, "off": 0, "on": 1, "req": 3}[mode]
        self.log.write({"event": "prelogin", "client_encryption": client_enc,
                        "answer": answer})
        fields = [(0, bytes([15, 0, 0x07, 0xD0, 0, 0])), (1, bytes([answer])), (2, b"\x00"),
                  (3, b""), (4, b"\x00")]
        head_len = 5 * len(fields) + 1
        head, body = b"", b""
        for t, v in fields:
            head += struct.pack(">BHH", t, head_len + len(body), len(v))
            body += v
        self.send_message(PKT_REPLY, head + b"\xff" + body)
        if answer == 2 or client_enc == 2:
            if answer == 3 and client_enc == 2:
                raise ConnectionDropped()
            return
        self.tls_handshake()
        # With ENCRYPT_OFF on both sides only the login travels in TLS.
        self.tls_login_only = answer == 0 and client_enc == 0

    def tls_handshake(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.server.args.tls_cert, self.server.args.tls_key)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(incoming, outgoing, server_side=True)
        # The handshake travels inside PRELOGIN packets.
        while True:
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            out = outgoing.read()
            if out:
                self.send_message(PKT_PRELOGIN, out)
            if done:
                break
            ptype, payload = self.read_message()
            incoming.write(payload)
        self.tls = (obj, incoming, outgoing)
        self.log.write({"event": "tls", "version": obj.version()})

    def login(self, payload):
        r = Reader(payload)
        (length, version, packet_size, _prog, _pid, _conn, flags1, flags2, type_flags, flags3,
         _tz, _lcid) = struct.unpack("<IIIIIIBBBBiI", r.take(36))
        fields = {}
        for name in ("host", "user", "password", "app", "server", "extension", "library",
                     "language", "database"):
            off, n = struct.unpack("<HH", r.take(4))
            fields[name] = payload[off:off + 2 * n]
        pw = bytes(((b ^ 0xA5) >> 4 | ((b ^ 0xA5) & 0x0F) << 4) for b in fields["password"])
        text = {k: v.decode("utf-16-le", errors="replace") for k, v in fields.items()
                if k not in ("password", "extension")}
        password = pw.decode("utf-16-le", errors="replace")
        if getattr(self, "tls_login_only", False):
            self.tls = None
        args = self.server.args
        user_ok = text["user"] == args.user
        password_ok = password == args.password
        self.log.write({"event": "login", "user": text["user"], "database": text["database"],
                        "app": text["app"], "host": text["host"], "server": text["server"],
                        "library": text["library"], "language": text["language"],
                        "tds_version": "0x%08x" % version, "packet_size": packet_size,
                        "password_matches": password_ok, "password_length": len(password),
                        "encrypted": self.tls is not None})
        fault = self.server.faults.take("login", text["user"])
        if fault:
            self.apply_early(fault)
        if not (user_ok and password_ok) or (fault and fault["action"] == "refuse"):
            err = SqlError("Login failed for user '%s'." % text["user"], 18456, 14)
            self.send_message(PKT_REPLY, self.error(err) + self.done(status=DONE_ERROR, cmd=0))
            return False
        database = text["database"] or args.database
        if database.lower() != args.database.lower():
            err = SqlError('Cannot open database "%s" requested by the login. The login failed.'
                           % database, 4060, 11)
            self.send_message(PKT_REPLY, self.error(err) + self.done(status=DONE_ERROR, cmd=0))
            return False
        if packet_size and 512 <= packet_size <= 32767:
            self.packet_size = packet_size
        self.db = Database(args.db)
        out = self.envchange(1, b_varchar(args.database), b_varchar("master"))
        out += self.message(TOK_INFO, 5701, "Changed database context to '%s'." % args.database, 0,
                            2)
        out += self.envchange(7, bytes([5]) + self.collation, b"\x00")
        out += self.envchange(2, b_varchar("us_english"), b_varchar(""))
        out += self.message(TOK_INFO, 5703, "Changed language setting to us_english.", 0, 1)
        prog = b_varchar("Microsoft SQL Server")
        body = b"\x01" + struct.pack(">I", self.tds_version) + prog + bytes([15, 0, 0x07, 0xD0])
        out += bytes([TOK_LOGINACK]) + struct.pack("<H", len(body)) + body
        size = str(self.packet_size)
        out += self.envchange(4, b_varchar(size), b_varchar(size))
        out += self.done(cmd=0)
        self.send_message(PKT_REPLY, out)
        return True

    # -- faults --

    def apply_early(self, fault):
        """The parts of a fault that act before the request is served. Returns False
        when an attention cancelled the request."""
        action = fault["action"]
        if action == "never":
            while True:
                self.read_packet()
        if action == "drop" and not fault.get("execute"):
            raise ConnectionDropped()
        if action == "delay":
            deadline = time.monotonic() + float(fault.get("seconds", 1))
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return True
                pkt = self.read_packet(timeout=left)
                if pkt and pkt[0] == PKT_ATTENTION:
                    self.log.write({"event": "attention"})
                    self.send_message(PKT_REPLY, self.done(status=DONE_ATTN))
                    return False
        return True

    # -- requests --

    def request(self, ptype, payload):
        r = Reader(payload)
        if self.tds_version >= 0x72000000 and r.left() >= 4:
            total = struct.unpack("<I", payload[:4])[0]
            if 4 <= total <= len(payload):
                r.pos = total
        if ptype == PKT_SQL_BATCH:
            text = r.take(r.left()).decode("utf-16-le", errors="replace")
            self.log.write({"event": "batch", "text": text})
            self.serve("batch", text, lambda: self.batch(text))
        elif ptype == PKT_RPC:
            name, params = self.parse_rpc(r)
            self.log.write({"event": "rpc", "name": name,
                            "params": [{k: v for k, v in p.items() if k not in ("raw", "base")}
                                       for p in params]})
            key = name
            if name.lower() in ("sp_executesql", "sp_prepexec") and params:
                stmt = [p for p in params if p["base"] in ("NVARCHAR", "NTEXT", "BIGVARCHR")]
                key = name + " " + " ".join(str(p["value"]) for p in stmt)
            self.serve("rpc", key, lambda: self.rpc(name, params))
        else:
            raise ProtocolError("packet type 0x%02x not served" % ptype)

    def serve(self, kind, key, answer):
        fault = self.server.faults.take(kind, key)
        late = bool(fault and fault["action"] == "delay" and fault.get("execute"))
        if fault and not late:
            if not self.apply_early(fault):
                return
            if fault["action"] == "error":
                err = SqlError(fault.get("message", "Fault raised by the test server"),
                               int(fault.get("number", 50000)), int(fault.get("severity", 16)))
                token = TOK_DONEPROC if kind == "rpc" else TOK_DONE
                out = self.error(err)
                if kind == "rpc":
                    out += bytes([TOK_RETURNSTATUS]) + struct.pack("<i", -6)
                self.send_message(PKT_REPLY, out + self.done(token, DONE_ERROR))
                return
        out = answer()
        if late and not self.apply_early(fault):
            self.log.write({"event": "answer_lost", "after": "commit"})
            return
        if fault and fault["action"] == "drop":  # with "execute": the answer is lost
            raise ConnectionDropped()
        self.send_message(PKT_REPLY, out)
        if fault and fault["action"] == "answer_then_drop":
            raise ConnectionDropped()

    def parse_type_info(self, r):
        t = r.u8()
        info = {"t": t}
        if t in FIXED:
            info["len"] = FIXED[t]
        elif t in (T_INTN, T_BITN, T_FLTN, T_MONEYN, T_DATETIMN, T_GUID):
            info["max"] = r.u8()
        elif t in (T_DECIMALN, T_NUMERICN):
            info["max"], info["prec"], info["scale"] = r.u8(), r.u8(), r.u8()
        elif t == T_DATEN:
            pass
        elif t in (T_TIMEN, T_DATETIME2N, T_DATETIMEOFFSETN):
            info["scale"] = r.u8()
        elif t in (T_BIGVARCHR, T_BIGCHAR, T_NVARCHAR, T_NCHAR):
            info["max"] = r.u16()
            info["collation"] = r.take(5)
        elif t in (T_BIGVARBIN, T_BIGBINARY):
            info["max"] = r.u16()
        elif t in (T_TEXT, T_NTEXT):
            info["max"] = r.u32()
            info["collation"] = r.take(5)
        elif t == T_IMAGE:
            info["max"] = r.u32()
        else:
            raise ProtocolError("parameter type 0x%02x not understood" % t)
        return info

    def text_of(self, data, info):
        if info["t"] in (T_NVARCHAR, T_NCHAR, T_NTEXT):
            return data.decode("utf-16-le", errors="replace")
        coll = info.get("collation", self.collation)
        charset = "utf-8" if coll[3] & 0x04 else self.charset
        return data.decode(charset, errors="replace")

    def parse_value(self, r, info):
        t = info["t"]
        if t in FIXED:
            data = r.take(info["len"])
            if t in (0x30, 0x32, 0x34, 0x38, 0x7F):
                return int.from_bytes(data, "little", signed=t != 0x30 and t != 0x32)
            if t == 0x3E:
                return struct.unpack("<d", data)[0]
            if t == 0x3B:
                return struct.unpack("<f", data)[0]
            if t == 0x3D:
                return decode_datetime(data)
            return data.hex()
        if t in (T_INTN, T_BITN):
            n = r.u8()
            return None if n == 0 else int.from_bytes(r.take(n), "little", signed=t == T_INTN)
        if t == T_FLTN:
            n = r.u8()
            if n == 0:
                return None
            return struct.unpack("<d" if n == 8 else "<f", r.take(n))[0]
        if t == T_MONEYN:
            n = r.u8()
            if n == 0:
                return None
            data = r.take(n)
            if n == 8:
                hi, lo = struct.unpack("<iI", data)
                return ((hi << 32) | lo) / 10000.0
            return struct.unpack("<i", data)[0] / 10000.0
        if t == T_DATETIMN:
            n = r.u8()
            if n == 0:
                return None
            data = r.take(n)
            if n == 8:
                return decode_datetime(data)
            days, mins = struct.unpack("<HH", data)
            return EPOCH_1900 + datetime.timedelta(days=days, minutes=mins)
        if t in (T_DECIMALN, T_NUMERICN):
            n = r.u8()
            if n == 0:
                return None
            data = r.take(n)
            v = int.from_bytes(data[1:], "little") / (10 ** info["scale"])
            return v if data[0] else -v
        if t in (T_DATEN, T_TIMEN, T_DATETIME2N, T_DATETIMEOFFSETN):
            n = r.u8()
            if n == 0:
                return None
            data = r.take(n)
            scale = info.get("scale", 0)
            tlen = 0 if t == T_DATEN else (3 if scale <= 2 else 4 if scale <= 4 else 5)
            ticks = int.from_bytes(data[:tlen], "little")
            days = int.from_bytes(data[tlen:tlen + 3], "little") if t != T_TIMEN else 0
            base = datetime.datetime(1, 1, 1) + datetime.timedelta(days=days)
            return base + datetime.timedelta(microseconds=ticks * 10 ** (6 - scale)
                                             if scale <= 6 else ticks // 10 ** (scale - 6))
        if t in (T_BIGVARCHR, T_BIGCHAR, T_NVARCHAR, T_NCHAR, T_BIGVARBIN, T_BIGBINARY):
            if info["max"] == 0xFFFF:  # a (max) type: partly length-prefixed chunks
                total = r.u64()
                if total == 0xFFFFFFFFFFFFFFFF:
                    return None
                data = b""
                while True:
                    n = r.u32()
                    if n == 0:
                        break
                    data += r.take(n)
            else:
                n = r.u16()
                if n == 0xFFFF:
                    return None
                data = r.take(n)
            if t in (T_BIGVARBIN, T_BIGBINARY):
                return data.hex()
            return self.text_of(data, info)
        if t in (T_TEXT, T_NTEXT, T_IMAGE):
            n = r.u32()
            if n == 0xFFFFFFFF:
                return None
            data = r.take(n)
            return data.hex() if t == T_IMAGE else self.text_of(data, info)
        if t == T_GUID:
            n = r.u8()
            return None if n == 0 else r.take(n).hex()
        raise ProtocolError("parameter type 0x%02x not understood" % t)

    def parse_rpc(self, r):
        n = r.u16()
        if n == 0xFFFF:
            pid = r.u16()
            name = {10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
                    15: "sp_unprepare"}.get(pid, "procedure id %d" % pid)
        else:
            name = r.take(2 * n).decode("utf-16-le")
        r.u16()  # option flags
        params = []
        while r.left() > 0:
            if r.data[r.pos] in (0x80, 0xFF, 0xFE):  # a further RPC in the batch: not used
                raise ProtocolError("batched RPCs are not served")
            pname = r.b_varchar()
            status = r.u8()
            info = self.parse_type_info(r)
            value = self.parse_value(r, info)
            base = TYPE_NAMES.get(info["t"], "0x%02x" % info["t"])
            declared = base
            if "max" in info:
                declared += "(max)" if info["max"] == 0xFFFF else "(%d)" % info["max"]
            elif "scale" in info:
                declared += "(%d)" % info["scale"]
            shown = value.isoformat(sep=" ") if isinstance(value, datetime.datetime) else value
            params.append({"name": pname, "status": status, "type": declared,
                           "value": shown, "raw": value, "base": base})
        return name, params

    # -- answers --

    OWN_TEXTS = [
        (re.compile(r"^\s*set\s+[^;]*;?\s*$", re.I | re.S), "set"),
        (re.compile(r"^\s*use\s+(?:\[((?:[^\]]|\]\])*)\]|([^\s;\[]+))\s*;?\s*$", re.I | re.S), "use"),
        (re.compile(r"^\s*select\s+@@spid\s*$", re.I), "spid"),
        (re.compile(r"^\s*select\s+@@version\s*$", re.I), "version"),
        (re.compile(r"^\s*(begin|commit|rollback)(\s+tran(saction)?)?\s*;?\s*$", re.I), "tran"),
        (re.compile(r"^\s*if\s+@@trancount\s*>\s*0\s+(commit|rollback)(\s+tran(saction)?)?\s*"
                    r";?\s*$", re.I), "tran"),
    ]

    def own_text(self, text):
        """What FreeTDS and the command-line tools send of their own."""
        for rx, kind in self.OWN_TEXTS:
            m = rx.match(text)
            if not m:
                continue
            if kind == "use":
                name = m.group(1).replace("]]", "]") if m.group(1) is not None else m.group(2)
                if name.lower() != self.server.args.database.lower():  # a CI collation
                    err = SqlError("Database '%s' does not exist. Make sure that the name is "
                                   "entered correctly." % name, 911, 16)
                    return self.error(err) + self.done(self.done_token, DONE_ERROR)
                return self.envchange(1, b_varchar(self.server.args.database),
                                      b_varchar(self.server.args.database)) + \
                    self.message(TOK_INFO, 5701, "Changed database context to '%s'." % name, 0) + \
                    self.done(self.done_token)
            if kind == "spid":
                return self.result_set([Column("", "smallint")], [(51,)]) + self.done(self.done_token, count=1)
            if kind == "version":
                return self.result_set([Column("", "nvarchar", 64)],
                                       [("Microsoft SQL Server (TDS test server)",)]) + \
                    self.done(self.done_token, count=1)
            return self.done(self.done_token)
        return None

    def catalogue_text(self, text, values):
        """The answer to a text of the catalogue; values in wire order (@P1, ...)."""
        found = self.server.catalogue.lookup(text)
        if not found:
            return None
        name, twin, names = found
        params = {}
        for i, pname in enumerate(names):
            v = values[i] if i < len(values) else None
            params[pname] = stored_text(v) if isinstance(v, datetime.datetime) else v
        self.log.write({"event": "catalogue", "name": name})
        columns, rows, changed = self.db.query(twin, params)
        if columns is None:
            return self.done(self.done_token, count=max(changed, 0))
        return self.result_set(columns_for(columns, rows), rows) + self.done(self.done_token, count=len(rows))

    def answer_text(self, text, values, in_proc):
        # Inside an RPC a statement's DONE is a DONEINPROC.
        self.done_token = TOK_DONEINPROC if in_proc else TOK_DONE
        try:
            out = self.own_text(text) if not values else None
            if out is None:
                out = self.catalogue_text(text, values)
            if out is None:
                self.log.write({"event": "unknown_text", "text": text})
                raise SqlError("The test server does not know this text: " + text, 50001, 16)
        except SqlError as e:
            return self.error(e) + self.done(self.done_token, DONE_ERROR)
        return out

    def batch(self, text):
        return self.answer_text(text, [], in_proc=False)

    def rpc(self, name, params):
        lname = name.lower()
        if lname == "sp_executesql":
            stmt = params[0]["raw"] if params else ""
            values = [p["raw"] for p in params[2:]]
            out = self.answer_text(stmt, values, in_proc=True)
            return out + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(TOK_DONEPROC)
        if lname == "sp_prepexec":
            handle = len(self.prepared) + 1
            stmt = params[2]["raw"] if len(params) > 2 else ""
            self.prepared[handle] = stmt
            out = self.answer_text(stmt, [p["raw"] for p in params[3:]], in_proc=True)
            out += bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0)
            out += self.return_value(0, params[0]["name"], Column("", "int"), handle)
            return out + self.done(TOK_DONEPROC)
        if lname == "sp_execute":
            stmt = self.prepared.get(params[0]["raw"] if params else None, "")
            out = self.answer_text(stmt, [p["raw"] for p in params[1:]], in_proc=True)
            return out + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(TOK_DONEPROC)
        if lname == "sp_unprepare":
            return bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(TOK_DONEPROC)
        if lname == "sp_sproc_columns":
            return self.sproc_columns(params)
        return self.procedure(name, params)

    def procedure(self, name, params):
        bare = name.split(";")[0]
        if "." in bare:
            bare = bare.rsplit(".", 1)[1]
        bare = bare.strip("[]")
        proc = self.db.procedure(bare)
        if proc is None:
            err = SqlError("Could not find stored procedure '%s'." % bare, 2812, 16, 62)
            return self.error(err) + self.done(TOK_DONEPROC, DONE_ERROR)
        declared = [p for p in proc["params"] if p["dir"] != "RETURN"]
        values = {}
        for i, p in enumerate(params):
            if p["name"]:
                target = next((d for d in declared if d["name"].lower() == p["name"].lower()),
                              None)
            else:
                target = declared[i] if i < len(declared) else None
            if target is None:
                err = SqlError("Procedure or function %s has too many arguments specified." % bare,
                               8144, 16)
                return self.error(err) + self.done(TOK_DONEPROC, DONE_ERROR)
            values[target["name"].lower()] = p["raw"]
        try:
            status, outputs = self.db.run_procedure(proc, values)
        except SqlError as e:
            return self.error(e, bare) + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 1) + \
                self.done(TOK_DONEPROC, DONE_ERROR)
        out = bytes([TOK_RETURNSTATUS]) + struct.pack("<i", status)
        # Only the parameters sent as OUTPUT come back, in the order they were sent.
        for i, p in enumerate(params):
            if not p["status"] & 0x01:
                continue
            target = declared[i] if not p["name"] else next(
                d for d in declared if d["name"].lower() == p["name"].lower())
            kind = {"int": "int", "float": "float", "datetime": "datetime"}.get(target["type"],
                                                                               "varchar")
            col = Column(target["name"], kind, target["size"] or 8000)
            out += self.return_value(target["ordinal"], target["name"], col,
                                     outputs.get(target["name"]))
        self.log.write({"event": "outputs", "name": proc["name"], "status": status,
                        "outputs": {k: (v.isoformat(sep=" ") if isinstance(v, datetime.datetime)
                                        else v) for k, v in outputs.items()}})
        return out + self.done(TOK_DONEPROC)

    SPROC_COLUMNS = [("PROCEDURE_QUALIFIER", "nvarchar", 128), ("PROCEDURE_OWNER", "nvarchar", 128),
                     ("PROCEDURE_NAME", "nvarchar", 134), ("COLUMN_NAME", "nvarchar", 128),
                     ("COLUMN_TYPE", "smallint", 0), ("DATA_TYPE", "smallint", 0),
                     ("TYPE_NAME", "nvarchar", 128), ("PRECISION", "int", 0),
                     ("LENGTH", "int", 0), ("SCALE", "smallint", 0), ("RADIX", "smallint", 0),
                     ("NULLABLE", "smallint", 0), ("REMARKS", "varchar", 254),
                     ("COLUMN_DEF", "nvarchar", 4000), ("SQL_DATA_TYPE", "smallint", 0),
                     ("SQL_DATETIME_SUB", "smallint", 0), ("CHAR_OCTET_LENGTH", "int", 0),
                     ("ORDINAL_POSITION", "int", 0), ("IS_NULLABLE", "varchar", 254),
                     ("SS_DATA_TYPE", "tinyint", 0)]

    def sproc_columns(self, params):
        by_name = {p["name"].lower(): p["raw"] for p in params if p["name"]}
        pattern = by_name.get("@procedure_name") or (params[0]["raw"] if params else "%")
        column = by_name.get("@column_name")
        odbc3 = str(by_name.get("@odbcver", "2")) == "3"
        rx = like_to_regex(pattern.split(";")[0])
        crx = like_to_regex(column) if column else None
        rows = []
        for (pname,) in self.db.db.execute("SELECT procName FROM sysProcedure ORDER BY procName"):
            if not rx.match(pname):
                continue
            proc = self.db.procedure(pname)
            for p in proc["params"]:
                if crx and not crx.match(p["name"]):
                    continue
                ctype = {"IN": 1, "INOUT": 2, "OUT": 4, "RETURN": 5}[p["dir"]]
                t, size = p["type"], p["size"]
                if t == "int":
                    row = (4, "int", 10, 4, 0, 10, 4, None, None, 38)
                elif t == "float":
                    row = (6, "float", 53, 8, None, 2, 6, None, None, 109)
                elif t == "datetime":
                    row = (93 if odbc3 else 11, "datetime", 23, 16, 3, None, 9, 3, None, 111)
                else:
                    row = (12, "varchar", size, size, None, None, 12, None, size, 39)
                (data_type, type_name, precision, length, scale, radix, sql_type, sub, octets,
                 ss_type) = row
                rows.append((self.server.args.database, "dbo", pname + ";1", p["name"], ctype,
                             data_type, type_name, precision, length, scale, radix, 1, None,
                             None, sql_type, sub, octets, p["ordinal"], "YES", ss_type))
        cols = [Column(n, k, s) for n, k, s in self.SPROC_COLUMNS]
        out = self.result_set(cols, rows) + self.done(TOK_DONEINPROC, count=len(rows))
        return out + bytes([TOK_RETURNSTATUS]) + struct.pack("<i", 0) + self.done(TOK_DONEPROC)


# ---- the listener ---------------------------------------------------------------------


class Server:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.faults = Faults(self.log)
        self.catalogue = Catalogue(args.catalogue)
        self.sessions = set()
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.port))
        self.listener.listen(64)

    def forget(self, session):
        with self.lock:
            self.sessions.discard(session)

    def drop_all(self):
        with self.lock:
            sessions = list(self.sessions)
        for s in sessions:
            try:
                s.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.log.write({"event": "drop_all", "connections": len(sessions)})

    def accept_loop(self):
        while True:
            sock, addr = self.listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.log.write({"event": "connect", "peer": "%s:%d" % addr})
            s = Session(self, sock, addr)
            with self.lock:
                self.sessions.add(s)
            s.start()

    def control(self, line):
        line = line.strip()
        if not line:
            return True
        word, _, rest = line.partition(" ")
        if word == "fault":
            self.faults.add(json.loads(rest))
        elif word == "clear":
            self.faults.clear()
        elif word == "drop-all":
            self.drop_all()
        elif word == "quit":
            return False
        else:
            print("unknown control line: " + line, file=sys.stderr, flush=True)
            return True
        print("ok " + word, flush=True)
        return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--db", required=True, help="SQLite database file")
    ap.add_argument("--catalogue", required=True, help="query catalogue (JSON)")
    ap.add_argument("--log", help="JSON-lines log of what was received")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user", default="sa")
    ap.add_argument("--password", default="pw")
    ap.add_argument("--database", default="Corvane")
    ap.add_argument("--collation", choices=sorted(COLLATIONS), default="gbk")
    ap.add_argument("--tds", choices=sorted(TDS_VERSIONS), default="7.4")
    ap.add_argument("--encrypt", choices=["not_sup", "off", "on", "req"], default="not_sup",
                    help="the PRELOGIN answer: not_sup (clear), off (login only in TLS), "
                         "on or req (everything in TLS)")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--fault", action="append", default=[], help="a fault as JSON")
    ap.add_argument("--password-file", help="read the expected password from this file")
    args = ap.parse_args()
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            args.password = f.read().rstrip("\n")
    if args.encrypt != "not_sup" and not (args.tls_cert and args.tls_key):
        ap.error("--encrypt %s needs --tls-cert and --tls-key" % args.encrypt)
    server = Server(args)
    for f in args.fault:
        server.faults.add(json.loads(f))
    threading.Thread(target=server.accept_loop, daemon=True).start()
    print(server.listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        try:
            if not server.control(line):
                break
        except (ValueError, KeyError) as e:
            print("bad control line: %s (%s)" % (line.strip(), e), file=sys.stderr, flush=True)
    # stdin closed or "quit": the tests are done with the server.
    os._exit(0)


if __name__ == "__main__":
    main()
