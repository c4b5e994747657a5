#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_seeds.py [target ...] (all targets when none is named).
"""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def head(type_, code=7, msg_num=1, data=b"", gate=0, timeout=0xA023, error=0, size=None):
    size = len(data) if size is None else size
    return struct.pack("<BBHHHHHiI", 2, type_, gate, timeout, 0, code, msg_num, error, size) + data


def pattern(n, tag=0):
    return bytes(((i * 131 + tag * 7 + (i >> 8)) & 0xFF) for i in range(n))


def client_input(mode, receiver, ident, stream):
    return bytes([mode]) + struct.pack("<H", receiver) + bytes([len(ident)]) + ident + stream


def relay_client():
    frames = (head(69, data=b"event") + head(49, msg_num=2, data=pattern(40)) + head(0) + head(1, code=0x8007)
              + head(20, msg_num=3) + head(52, msg_num=4) + head(33, msg_num=5, code=9))
    return {
        "frames": client_input(0, 0x4321, b"raw-stub", frames),
        "large_return": client_input(1, 0x4321, b"raw-stub", head(49, msg_num=7, data=pattern(20000, 1)) + head(69)),
        "cut_block": client_input(2, 500, b"raw-stub", b""),
        "reset": client_input(3, 0x1234, b"s", head(57, msg_num=9, data=b"x") + head(41, msg_num=10)),
        "refused_heartbeat": client_input(0, 0x4321, b"raw-stub", head(33) + head(0, size=4) + b"abcd" + head(69)),
        "long_id": client_input(0, 7, b"n" * 128, head(69, data=b"after a name without its end")),
        "cut_frame": client_input(0, 0x4321, b"raw-stub", head(49, msg_num=11, size=30000) + pattern(100)),
    }


def library_stream():
    as_proxy = 0
    def as_stub(calls, signals):
        return 1 | (calls << 1) | (signals << 3)
    mixed = (head(48, code=1, msg_num=1, data=b"hello") + head(32, code=2, msg_num=2, data=b"sig")
             + head(48, code=5, msg_num=3) + head(69, code=1) + head(17, code=4, msg_num=4, data=b"late")
             + head(0) + head(56, code=1, msg_num=5, data=b"delegated"))
    return {
        "proxy_mixed": bytes([as_proxy]) + mixed,
        "proxy_large_call": bytes([as_proxy]) + head(48, code=1, msg_num=6, data=pattern(40000, 2)) + head(32, code=2),
        "proxy_many_calls": bytes([as_proxy]) + b"".join(head(48, code=1, msg_num=n, data=bytes([n])) for n in range(40)),
        "proxy_refused": bytes([as_proxy]) + head(48, code=1) + head(52, size=3) + b"abc" + head(48, code=1, msg_num=9),
        "stub_answers": bytes([as_stub(2, 1)]) + head(49, code=1, msg_num=0x8000, data=b"reply")
                        + head(50, code=1, msg_num=0x8001, error=-5) + head(33, code=2, msg_num=0x8000)
                        + head(16, code=3, msg_num=7, data=b"callback") + head(69, code=1),
        "stub_large_return": bytes([as_stub(1, 0)]) + head(49, code=1, msg_num=0x8000, data=pattern(30000, 3)),
        "stub_unanswered": bytes([as_stub(1, 1)]) + head(69, code=1) + head(49, code=1, msg_num=0x1234),
        # Requests of every kind to every endpoint without a time limit: each must be answered once.
        "proxy_every_kind": bytes([as_proxy]) + b"".join(
            head(t, code=c, msg_num=0x100 + i, data=b"d%d" % i if t in (48, 56, 32, 40) else b"", timeout=0xFFFF)
            for i, (t, c) in enumerate([(48, 1), (56, 1), (32, 2), (40, 2), (48, 9), (32, 1), (64, 5), (72, 5),
                                        (80, 7), (88, 7), (96, 8), (104, 8), (112, 8), (64, 3), (120, 8)]))
            + head(85, code=7, data=b"value", timeout=0xFFFF) + head(86, code=7, data=b"udp value", timeout=0xFFFF)
            + head(17, code=3, msg_num=0x300, data=b"stray") + head(37, code=4, msg_num=0x301)
            + head(67, code=5, msg_num=0x106, timeout=0xFFFF) + head(83, code=7, timeout=0xFFFF)
            + head(48, code=1, msg_num=0x200, data=b"late", timeout=0xF025),
        "proxy_calls_minute": bytes([as_proxy]) + b"".join(
            head(48, code=1, msg_num=n, data=bytes([n]), timeout=0xF025) for n in range(20)),
        "stub_every_kind": bytes([as_stub(1, 1)]) + head(69, code=5, data=b"event") + head(101, code=8, data=b"datum")
                           + head(16, code=3, msg_num=0x10, data=b"callback", timeout=0xFFFF)
                           + head(21, code=4, msg_num=0x11, data=b"signalback", timeout=0xFFFF)
                           + head(24, code=3, msg_num=0x12, data=b"delegate", timeout=0xFFFF)
                           + head(31, code=4, msg_num=0x13, timeout=0xFFFF) + head(68, code=5) + head(84, code=7)
                           + head(99, code=8) + head(69, code=5, data=b"after the end")
                           + head(49, code=1, msg_num=0x8000, data=b"reply"),
        # Events and data to linked endpoints, then the ends of both links and more after them.
        "stub_links": bytes([as_stub(0, 0)]) + head(69, code=5, data=b"first event", timeout=0xFFFF)
                      + head(101, code=8, data=b"first datum", timeout=0xFFFF) + head(69, code=5, timeout=0xFFFF)
                      + head(118, code=8, data=b"not in TCP mode", timeout=0xFFFF)
                      + head(16, code=3, msg_num=0x20, data=b"answered", timeout=0xFFFF)
                      + head(16, code=9, msg_num=0x21, data=b"ignored", timeout=0xFFFF)
                      + head(31, code=4, msg_num=0x22, timeout=0xFFFF)
                      + head(69, code=5, data=b"short", timeout=0x8000) + head(101, code=8, data=b"datum 2", timeout=0xFFFF)
                      + head(68, code=5, timeout=0xFFFF) + head(99, code=8, timeout=0xFFFF)
                      + head(69, code=5, data=b"after the end", timeout=0xFFFF)
                      + head(101, code=8, data=b"after the end", timeout=0xFFFF),
        "stub_stray_link_answers": bytes([as_stub(0, 0)]) + head(69, code=5, data=b"e1", timeout=0xFFFF)
                                   + head(121, code=8, msg_num=0x30) + head(118, code=8, data=b"now maybe", timeout=0xFFFF)
                                   + head(73, code=5, msg_num=0x31, error=-3) + head(69, code=5, data=b"e2", timeout=0xFFFF),
        "stub_twice": bytes([as_stub(1, 0)]) + head(49, code=1, msg_num=0x8000, data=b"first")
                      + head(49, code=1, msg_num=0x8000, data=b"second"),
    }


def named_table(entries, stride, count=None):
    body = b""
    for name, port in entries:
        entry = bytes(8) + struct.pack("<H", port) + name
        body += entry[:stride].ljust(stride, b"\0")
    count = len(entries) if count is None else count
    return struct.pack("<HH", count, stride) + bytes(4) + body


def named_directory():
    table, request, announce = b"\0", b"\1", b"\3"
    peer_answer, peer_request = b"\4", b"\5"
    return {
        "table": table + named_table([(b"alpha", 7000), (b"beta", 7001)], 16),
        "table_wide": table + named_table([(b"n%d" % i, 8000 + i) for i in range(300)], 20),
        "table_unterminated": table + named_table([(b"abcdefgh", 7002)], 18),
        "table_short_stride": table + named_table([], 5, count=3) + bytes(15),
        "table_count_beyond": table + named_table([(b"x", 1)], 12, count=9),
        "request_local": request + b"fuzz-a\0",
        "request_other": request + b"nobody\0",
        "request_unterminated": request + b"fuzz-bb",
        "announce": announce + b"fuzz-announced",
        "announce_long": announce + b"L" * 3000,
        "announce_split": announce + b"S" * 40000,
        "peer_answer": peer_answer + named_table([(b"remote-a", 7100)], 20),
        "peer_answer_two": peer_answer + named_table([(b"remote-b", 7101), (b"remote-b", 7102), (b"c:d", 7103)], 14),
        "peer_answer_port_name": peer_answer + named_table([(b"123", 7104)], 16),
        "peer_answer_malformed": peer_answer + named_table([(b"remote-c", 7105)], 18, count=4),
        "peer_answer_empty": peer_answer + named_table([], 11),
        "peer_request_local": peer_request + b"fuzz-bb\0",
        "peer_request_padded": peer_request + b"fuzz-a\0and more",
        "peer_request_other": peer_request + b"nobody\0",
        "peer_request_unterminated": peer_request + b"fuzz-a",
        "peer_request_empty_name": peer_request + b"\0",
    }


def url_key():
    pending, no_entry, not_ipv4, found = b"\0", b"\1", b"\2", b"\3"
    return {
        "url_full": pending + b"quon36://me@stubhost:mystub/x/y",
        "url_name": pending + b"stub",
        "url_bad_scheme": pending + b"QUON36://x",
        "url_slash_before_colon": pending + b"x/y:z",
        "key_colon_name": pending + b":stub",
        "key_host_port": pending + b"10.0.0.5:8000",
        "key_host_name": pending + b"10.0.0.5:stub",
        "key_network": pending + b"[192.168.1.0/24]:stub",
        "key_network_port": pending + b"[10.0.0.0/8]:9000",
        "key_network_host": pending + b"[192.168.1.7]:stub",
        "key_network_zero": pending + b"[10.0.0.0/0]:a",
        "key_network_number_then_text": pending + b"[10.0.0.0/8stub]:9000",
        "key_network_wide_number": pending + b"[10.0.0.0/4294967304]:stub",
        "key_host_zero": pending + b"10.0.0.5:0",
        "key_named_host_found": found + b"somehost:stub",
        "key_named_host_port": found + b"somehost:7000",
        "key_named_host_missing": no_entry + b"nohost:stub",
        "key_named_host_v6": not_ipv4 + b"v6host:stub",
        "key_broadcast_host": found + b"255.255.255.255:stub",
    }


def udp_datagram():
    # A datagram that looks like the target's own marker with the largest number: it must not
    # stand in for the marker of any later input.
    longer = head(6, msg_num=3, data=pattern(100, 4))
    return {
        "forged_marker": head(6, msg_num=0x6D6B, data=struct.pack("<II", 0x4D524B31, 0xFFFFFFFF)),
        "datagram_with_data": head(6, code=9, msg_num=2, data=pattern(300, 5)),
        "information_udp": head(118, code=4, msg_num=8, data=b"datum"),
        "named_table": head(3, code=1, data=named_table([(b"alpha", 7000)], 16)),
        "longer_than_announced": longer[:16] + struct.pack("<I", 50) + longer[20:],
        "shorter_than_announced": longer[:16] + struct.pack("<I", 150) + longer[20:],
        "version_high_bits": bytes([0x0A]) + head(6, data=b"v")[1:],
        "version_1": bytes([1]) + head(6, data=b"v")[1:],
        "tcp_type": head(48, code=1, data=b"call by udp"),
        "short": head(6)[:19],
        "gate_port": head(6, gate=40000, data=b"gate"),
    }


def setup_block():
    def block(ident, sender, receiver, banner=b"fuzz peer"):
        b = banner.ljust(892, b"\0")[:892] + ident.ljust(128, b"\0")[:128]
        return b + struct.pack("<HH", sender, receiver)
    proxy, stub, fixed = 0, 1, 2
    return {
        "proxy_whole": bytes([proxy | fixed]) + block(b"fuzz-proxy", 0, 0),
        "proxy_other_port": bytes([proxy]) + block(b"fuzz-proxy", 1, 2),
        "proxy_gate_zero": bytes([proxy]) + block(b"", 0, 0),
        "proxy_long_id": bytes([proxy | fixed]) + block(b"i" * 128, 0, 0, banner=b"\xff" * 892),
        "proxy_cut": bytes([proxy]) + block(b"fuzz-proxy", 0, 0)[:500],
        "proxy_nothing": bytes([proxy]),
        "stub_whole": bytes([stub | fixed]) + block(b"fuzz-stub", 0, 0),
        "stub_any_port": bytes([stub]) + block(b"fuzz-stub", 7, 0x4321),
        "stub_long_id": bytes([stub | fixed]) + block(b"s" * 128, 0, 0),
        "stub_cut": bytes([stub]) + block(b"fuzz-stub", 0, 0)[:1023],
        "stub_nothing": bytes([stub]),
    }


def proxy_datagram():
    tcp, multicast = b"\0", b"\1"
    return {
        "datagram": tcp + head(6, code=6, msg_num=1, data=pattern(64, 6), timeout=0xFFFF),
        "datagram_multicast": multicast + head(6, code=6, data=b"to a subscriber", timeout=0xF025),
        "datagram_short_budget": tcp + head(6, code=6, data=b"soon gone", timeout=0x8000),
        "datagram_other_id": tcp + head(6, code=5, data=b"nobody", timeout=0xFFFF),
        "datagram_gate_port": tcp + head(6, code=6, gate=1234, data=b"gate", timeout=0xFFFF),
        "datagram_cut": tcp + head(6, code=6, size=100, timeout=0xFFFF) + pattern(50),
        "datagram_longer": tcp + head(6, code=6, size=10, timeout=0xFFFF) + pattern(50),
        "datagram_empty": tcp + head(6, code=6, timeout=0xFFFF),
        "information_multicast": multicast + head(118, code=8, data=b"datum", timeout=0xFFFF),
        "information_periodic": multicast + head(118, code=8, data=pattern(3000, 7), timeout=0xF025),
        "information_tcp_mode": tcp + head(118, code=8, data=b"ignored", timeout=0xFFFF),
        "information_other_id": multicast + head(118, code=9, data=b"nobody", timeout=0xFFFF),
        "information_sync_by_udp": multicast + head(101, code=8, data=b"tcp only", timeout=0xFFFF),
        "named_table": tcp + head(3, code=1, data=named_table([(b"x", 1)], 12)),
        "nothing": tcp,
    }


def quon_ini():
    keys = ["AUTO_DISCONNECT", "SERVER_SOCKET_REUSE", "SERVER_LISTEN_BACKLOG", "SERVER_LINGER_USE", "SERVER_LINGER_TIME",
            "SERVER_NAGLE_OFF_USE", "CLIENT_LINGER_USE", "CLIENT_LINGER_TIME", "CLIENT_NAGLE_OFF_USE"]
    defaults = dict(zip(keys, ["yes", "yes", "100", "no", "1024", "yes", "no", "1024", "yes"]))

    def ini(values, head=b"[QUON]\n", tail=b""):
        return head + b"".join(b"%s=%s\n" % (k.encode(), v.encode()) for k, v in values) + tail

    every = [(k, defaults[k]) for k in keys]
    changed = list(zip(keys, ["No", "no", "7", "yes", "-3", "NO", "off", "+2147483647", "false"]))
    return {
        "defaults": ini(every),
        "every_key_changed": ini(changed),
        "missing_keys": ini([("SERVER_LISTEN_BACKLOG", "5"), ("AUTO_DISCONNECT", "no")]),
        "empty": b"",
        "no_section": b"AUTO_DISCONNECT=no\nSERVER_LISTEN_BACKLOG=5\n",
        "other_section": ini(changed, head=b"[OTHER]\n") + ini([("CLIENT_LINGER_TIME", "9")]),
        "malformed_numbers": ini([("SERVER_LISTEN_BACKLOG", "12abc"), ("SERVER_LINGER_TIME", "99999999999"),
                                  ("CLIENT_LINGER_TIME", "0x10"), ("AUTO_DISCONNECT", "")]),
        "blank_number": ini([("SERVER_LISTEN_BACKLOG", ""), ("SERVER_LINGER_TIME", "-"), ("CLIENT_LINGER_TIME", " 42 ")]),
        "not_ini": b"this is not an ini file\n[QUON\nAUTO_DISCONNECT\n",
        "duplicate_key": ini([("AUTO_DISCONNECT", "no"), ("AUTO_DISCONNECT", "no"), ("SERVER_LISTEN_BACKLOG", "x")]),
        "comments_and_blanks": b"; a comment\n# another\n\n[QUON]\n  AUTO_DISCONNECT  =  No  \r\n"
                               b"SERVER_LISTEN_BACKLOG = 64\r\n",
        "lower_case_keys": ini([(k.lower(), "no") for k in keys] + [("server_listen_backlog", "1")]),
        "nul_in_value": b"[QUON]\nSERVER_LISTEN_BACKLOG=12\0 34\nAUTO_DISCONNECT=no\0\n",
    }


TARGETS = {"quon_ini": quon_ini, "proxy_datagram": proxy_datagram, "setup_block": setup_block, "udp_datagram": udp_datagram, "relay_client": relay_client, "library_stream": library_stream, "named_directory": named_directory,
           "url_key": url_key}


def main(names):
    for name in names or TARGETS:
        folder = os.path.join(ROOT, name)
        os.makedirs(folder, exist_ok=True)
        for seed, data in TARGETS[name]().items():
            with open(os.path.join(folder, seed), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
