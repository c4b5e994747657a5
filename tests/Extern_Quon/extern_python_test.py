#!/usr/bin/env python3
"""The flat interface driven from Python through the standard ctypes module alone."""

import ctypes
import os
import sys
import tempfile
import threading
import time
import unittest
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_char_p, c_double, c_int, c_longlong, c_ubyte, c_uint,
                    c_ushort, c_void_p, create_string_buffer, string_at)

LIBRARY = os.environ.get("QUON36_LIBRARY", "libquon36.so")
EXPORTS = os.environ.get("QUON36_EXPORTS", os.path.join(os.path.dirname(os.path.abspath(__file__)), "exports.txt"))

IS_NOT_CREATED = -0x3FFFFFFB  # 0xC0000005 as a signed int
DEADLINE = 15.0


class Addr(Structure):
    _fields_ = [("ip", c_uint), ("port", c_ushort), ("id", c_char_p)]


class MsgAddr(Structure):
    _fields_ = [("port", c_ushort), ("code", c_ushort), ("kind", c_ubyte)]


H = c_void_p  # every handle, promise and history is pointer-sized
P_U16, P_U32, P_DBL, P_ADDR = POINTER(c_ushort), POINTER(c_uint), POINTER(c_double), POINTER(Addr)

ProxyConnectFn = CFUNCTYPE(None, c_void_p)
StubConnectFn = CFUNCTYPE(None, c_void_p, Addr)
ProxyCallReturnFn = CFUNCTYPE(None, c_void_p, c_uint, c_int, c_void_p, c_uint, c_double)
ProxySignalReturnFn = CFUNCTYPE(None, c_void_p, c_uint, c_int, c_double)
ProxyCallbackFn = CFUNCTYPE(c_int, c_void_p, c_void_p, c_uint, c_void_p, P_U32, c_double, c_double)
ProxyCancelFn = CFUNCTYPE(None, c_void_p, c_int)
ProxySignalbackFn = CFUNCTYPE(None, c_void_p, c_void_p, c_uint, c_double)
ProxyLinkFn = CFUNCTYPE(None, c_void_p, c_uint, c_int, c_double)
ProxyUnlinkFn = CFUNCTYPE(None, c_void_p, c_int)
ProxyEventFn = CFUNCTYPE(None, c_void_p, c_void_p, c_uint, c_double)
ProxyDatagramFn = CFUNCTYPE(None, c_void_p, Addr, c_void_p, c_uint, c_double)
StubCallFn = CFUNCTYPE(c_int, c_void_p, Addr, c_void_p, c_uint, c_void_p, P_U32, c_double, c_double)
StubCancelFn = CFUNCTYPE(None, c_void_p, Addr, c_int)
StubSignalFn = CFUNCTYPE(None, c_void_p, Addr, c_void_p, c_uint, c_double)
StubCallbackReturnFn = CFUNCTYPE(None, c_void_p, c_uint, Addr, c_int, c_void_p, c_uint, c_double)
StubSignalbackReturnFn = CFUNCTYPE(None, c_void_p, c_uint, Addr, c_int, c_double)
StubLinkFn = CFUNCTYPE(c_int, c_void_p, Addr, c_double, c_double)
StubUnlinkFn = CFUNCTYPE(None, c_void_p, Addr, c_int)
StubSyncFn = CFUNCTYPE(None, c_void_p, Addr, c_ubyte, c_double, c_double, c_void_p, c_uint)
ProxySyncFn = CFUNCTYPE(None, c_void_p, c_ubyte, c_double, c_double, c_void_p, c_uint)
StubInformationLinkFn = CFUNCTYPE(c_int, c_void_p, Addr, c_ubyte, c_double, c_double)

# name: (restype, argtypes)
SIGNATURES = {
    "quon_initialize_default": (None, []),
    "quon_initialize": (None, [c_uint, c_uint, c_uint]),
    "quon_finalize": (None, []),
    "quon_dispatch_message": (c_int, [c_double]),
    "quon_get_err_str": (c_char_p, [c_int]),
    "quon_inet_addr": (c_uint, [c_char_p]),
    "quon_inet_ntoa": (c_char_p, [c_uint]),
    "quon_msg_processing_by_serial_group": (None, [MsgAddr, MsgAddr]),
    "quon_msg_processing_by_serial_alone": (None, [MsgAddr]),
    "quon_msg_processing_by_parallel": (None, [MsgAddr]),
    "quon_named_addresses_alloc": (H, []),
    "quon_named_addresses_free": (None, [H]),
    "quon_capture_named_addresses": (None, [H]),
    "quon_named_addresses_size": (c_uint, [H]),
    "quon_named_addresses_name": (c_char_p, [H, c_uint]),
    "quon_named_addresses_addr_ip": (c_uint, [H, c_uint]),
    "quon_named_addresses_addr_port": (c_ushort, [H, c_uint]),
    "quon_named_addresses_ttl": (c_ushort, [H, c_uint]),
    "quon_history_size": (c_uint, [H]),
    "quon_history_data": (c_void_p, [H, c_uint]),
    "quon_history_item_size": (c_uint, [H, c_uint]),
    "quon_history_timeout": (c_double, [H, c_uint]),
    "quon_history_clock": (c_longlong, [H, c_uint]),
    "quon_history_free": (None, [H]),
    "quon_proxy_alloc": (H, [ProxyConnectFn, ProxyConnectFn]),
    "quon_proxy_free": (None, [H]),
    "quon_proxy_start": (c_int, [H, c_char_p]),
    "quon_proxy_stop": (c_int, [H]),
    "quon_proxy_is_connected": (c_int, [H]),
    "quon_proxy_is_started": (c_int, [H]),
    "quon_proxy_get_address": (c_int, [H, P_ADDR, P_ADDR]),
    "quon_stub_alloc": (H, [StubConnectFn, StubConnectFn]),
    "quon_stub_free": (None, [H]),
    "quon_stub_start": (c_int, [H, c_char_p, P_U16]),
    "quon_stub_stop": (c_int, [H]),
    "quon_stub_is_started": (c_int, [H]),
    "quon_proxy_call_alloc": (H, [c_ushort, H, ProxyCallReturnFn]),
    "quon_proxy_call_free": (None, [H]),
    "quon_proxy_call_delegate_call": (c_int, [H, P_U16, c_void_p, c_uint, c_double]),
    "quon_proxy_call_async_call": (H, [H, c_void_p, c_uint, c_double]),
    "quon_proxy_call_await_return": (c_int, [H, H, c_void_p, P_U32, P_DBL]),
    "quon_proxy_call_cancel": (None, [H, c_int]),
    "quon_proxy_signal_alloc": (H, [c_ushort, H, ProxySignalReturnFn]),
    "quon_proxy_signal_free": (None, [H]),
    "quon_proxy_signal_delegate_signal": (c_int, [H, P_U16, c_void_p, c_uint, c_double]),
    "quon_proxy_signal_async_signal": (H, [H, c_void_p, c_uint, c_double]),
    "quon_proxy_signal_await_return": (c_int, [H, H, P_DBL]),
    "quon_proxy_signal_signal": (c_int, [H, c_void_p, c_uint, c_double, P_DBL]),
    "quon_proxy_signal_cancel": (None, [H, c_int]),
    "quon_proxy_callback_alloc": (H, [c_ushort, c_uint, H, ProxyCallbackFn, ProxyCancelFn]),
    "quon_proxy_callback_free": (None, [H]),
    "quon_proxy_signalback_alloc": (H, [c_ushort, H, ProxySignalbackFn, ProxyCancelFn]),
    "quon_proxy_signalback_free": (None, [H]),
    "quon_proxy_event_alloc": (H, [c_ushort, H, ProxyLinkFn, ProxyUnlinkFn, ProxyEventFn]),
    "quon_proxy_event_free": (None, [H]),
    "quon_proxy_event_is_linked": (c_int, [H]),
    "quon_proxy_event_delegate_link": (c_int, [H, P_U16, c_double]),
    "quon_proxy_event_async_link": (H, [H, c_double]),
    "quon_proxy_event_await_link_return": (c_int, [H, H, P_DBL]),
    "quon_proxy_event_unlink": (None, [H]),
    "quon_proxy_datagram_alloc": (H, [c_ushort, H, ProxyDatagramFn]),
    "quon_proxy_datagram_free": (None, [H]),
    "quon_proxy_command_alloc": (H, [c_ushort, H, ProxyLinkFn, ProxyUnlinkFn]),
    "quon_proxy_command_free": (None, [H]),
    "quon_proxy_command_is_linked": (c_int, [H]),
    "quon_proxy_command_delegate_link": (c_int, [H, P_U16, c_double]),
    "quon_proxy_command_async_link": (H, [H, c_double]),
    "quon_proxy_command_await_link_return": (c_int, [H, H, P_DBL]),
    "quon_proxy_command_unlink": (None, [H]),
    "quon_proxy_command_set_sync_model": (c_int, [H, c_ubyte, c_ubyte, c_double]),
    "quon_proxy_command_get": (c_void_p, [H, c_uint]),
    "quon_proxy_command_cancel": (None, [H]),
    "quon_proxy_command_post": (c_int, [H, c_uint]),
    "quon_proxy_command_write": (c_int, [H, c_void_p, c_uint]),
    "quon_proxy_command_see_history": (H, [H, c_uint]),
    "quon_proxy_command_set_history_size": (None, [H, c_uint]),
    "quon_proxy_command_read": (c_int, [H, c_void_p, P_U32]),
    "quon_proxy_information_alloc": (H, [c_ushort, H, ProxyLinkFn, ProxyUnlinkFn, ProxySyncFn]),
    "quon_proxy_information_free": (None, [H]),
    "quon_proxy_information_is_linked": (c_int, [H]),
    "quon_proxy_information_delegate_link": (c_int, [H, P_U16, c_double]),
    "quon_proxy_information_async_link": (H, [H, c_ubyte, c_double]),
    "quon_proxy_information_await_link_return": (c_int, [H, H, P_DBL]),
    "quon_proxy_information_unlink": (None, [H]),
    "quon_proxy_information_set_sync": (None, [H, c_ubyte]),
    "quon_proxy_information_see_history": (H, [H, c_uint]),
    "quon_proxy_information_set_history_size": (None, [H, c_uint]),
    "quon_proxy_information_read": (c_int, [H, c_void_p, P_U32]),
    "quon_stub_call_alloc": (H, [c_ushort, c_uint, H, StubCallFn, StubCancelFn]),
    "quon_stub_call_free": (None, [H]),
    "quon_stub_signal_alloc": (H, [c_ushort, H, StubSignalFn, StubCancelFn]),
    "quon_stub_signal_free": (None, [H]),
    "quon_stub_callback_alloc": (H, [c_ushort, H, StubCallbackReturnFn]),
    "quon_stub_callback_free": (None, [H]),
    "quon_stub_callback_delegate_callback": (c_int, [H, P_U16, Addr, c_void_p, c_uint, c_double]),
    "quon_stub_callback_async_callback": (H, [H, Addr, c_void_p, c_uint, c_double]),
    "quon_stub_callback_await_return": (c_int, [H, H, c_void_p, P_U32, P_DBL]),
    "quon_stub_callback_cancel": (None, [H, Addr, c_int]),
    "quon_stub_signalback_alloc": (H, [c_ushort, H, StubSignalbackReturnFn]),
    "quon_stub_signalback_free": (None, [H]),
    "quon_stub_signalback_delegate_signalback": (c_int, [H, P_U16, Addr, c_void_p, c_uint, c_double]),
    "quon_stub_signalback_async_signalback": (H, [H, Addr, c_void_p, c_uint, c_double]),
    "quon_stub_signalback_await_return": (c_int, [H, H, P_DBL]),
    "quon_stub_signalback_signalback": (c_int, [H, Addr, c_void_p, c_uint, c_double, P_DBL]),
    "quon_stub_signalback_cancel": (None, [H, Addr, c_int]),
    "quon_stub_event_alloc": (H, [c_ushort, H, StubLinkFn, StubUnlinkFn]),
    "quon_stub_event_free": (None, [H]),
    "quon_stub_event_unlink": (None, [H, Addr]),
    "quon_stub_event_unlink_all_proxy": (None, [H]),
    "quon_stub_event_notify": (c_int, [H, c_void_p, c_uint]),
    "quon_stub_event_notify_nodata": (c_int, [H]),
    "quon_stub_datagram_alloc": (H, [c_ushort, H]),
    "quon_stub_datagram_free": (None, [H]),
    "quon_stub_datagram_broadcast": (c_int, [H, c_void_p, c_uint]),
    "quon_stub_datagram_cast": (c_int, [H, c_uint, c_void_p, c_uint]),
    "quon_stub_command_alloc": (H, [c_ushort, H, StubSyncFn, StubLinkFn, StubUnlinkFn]),
    "quon_stub_command_free": (None, [H]),
    "quon_stub_command_unlink": (None, [H, Addr]),
    "quon_stub_command_unlink_all_proxy": (None, [H]),
    "quon_stub_command_set_sync": (None, [H, c_ubyte]),
    "quon_stub_command_see_history": (H, [H, Addr, c_uint]),
    "quon_stub_command_set_history_size": (None, [H, c_uint]),
    "quon_stub_command_read": (c_int, [H, Addr, c_void_p, P_U32]),
    "quon_stub_information_alloc": (H, [c_ushort, H, StubInformationLinkFn, StubUnlinkFn]),
    "quon_stub_information_free": (None, [H]),
    "quon_stub_information_unlink": (None, [H, Addr]),
    "quon_stub_information_unlink_all_proxy": (None, [H]),
    "quon_stub_information_get": (c_void_p, [H, c_uint]),
    "quon_stub_information_cancel": (None, [H]),
    "quon_stub_information_post": (c_int, [H, c_uint]),
    "quon_stub_information_write": (c_int, [H, c_void_p, c_uint]),
    "quon_stub_information_see_history": (H, [H, c_uint]),
    "quon_stub_information_set_history_size": (None, [H, c_uint]),
    "quon_stub_information_read": (c_int, [H, c_void_p, P_U32]),
    "quon_stub_information_set_sync_model": (c_int, [H, c_ubyte, c_double]),
}
CONSTANTS = ("quon_on_post", "quon_on_timer")

CALLED = set()


class Library:
    """The shared library with every function typed; notes which functions were called."""

    def __init__(self, path):
        self.dll = ctypes.CDLL(path)  # CDLL: calls release the interpreter lock
        self.functions = {}
        for name, (restype, argtypes) in SIGNATURES.items():
            f = getattr(self.dll, name)
            f.restype, f.argtypes = restype, argtypes
            self.functions[name] = f

    def __getattr__(self, short):
        name = "quon_" + short
        f = self.functions[name]

        def called(*args):
            CALLED.add(name)
            return f(*args)

        return called

    def constant(self, name):
        CALLED.add(name)
        return c_ubyte.in_dll(self.dll, name).value


Q = Library(LIBRARY)


def err(code):
    return Q.get_err_str(code).decode()


def wait_for(predicate, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def threads():
    return len(os.listdir("/proc/self/task"))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


class Recorder:
    """Calls seen by a callback, with the thread each ran on; waits on them with a deadline."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def add(self, *item):
        with self.cond:
            self.items.append(item + (threading.get_ident(),))
            self.cond.notify_all()

    def wait_until(self, predicate, timeout=DEADLINE):
        """The first item the predicate accepts."""
        with self.cond:
            found = []

            def seen():
                found[:] = [item for item in self.items if predicate(item)][:1]
                return found

            if not self.cond.wait_for(seen, timeout):
                raise AssertionError("no such callback among %d" % len(self.items))
            return found[0]

    def wait(self, count=1, timeout=DEADLINE):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.items) >= count, timeout):
                raise AssertionError("only %d of %d callbacks came" % (len(self.items), count))
            return self.items[count - 1]


class LibraryCase(unittest.TestCase):
    """Starts the library for each test and checks it leaves no thread, descriptor or block behind."""

    listeners = 2

    def setUp(self):
        self.keep = []  # callback objects stay alive as long as the library may call them
        self.threads = threads()
        self.descriptors = descriptors()
        Q.initialize(self.listeners, 16, 1)
        self.freeing = []

    def tearDown(self):
        for free, handle in reversed(self.freeing):
            free(handle)
        # The block store names blocks left over at shut-down on the standard error.
        with tempfile.TemporaryFile() as said:
            sys.stderr.flush()
            saved = os.dup(2)
            os.dup2(said.fileno(), 2)
            try:
                Q.finalize()
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            said.seek(0)
            text = said.read().decode(errors="replace")
        sys.stderr.write(text)
        self.assertNotIn("still live", text)
        wait_for(lambda: threads() == self.threads, "threads back to %d (are %d)" % (self.threads, threads()))
        self.assertEqual(descriptors(), self.descriptors)

    def cb(self, fn):
        self.keep.append(fn)
        return fn

    def own(self, free, handle):
        """Frees the handle at the end of the test (endpoints before their parents)."""
        self.assertTrue(handle)
        self.freeing.append((free, handle))
        return handle

    def stub(self, name, on_connect=None):
        stub = self.own(Q.stub_free, Q.stub_alloc(on_connect or StubConnectFn(), StubConnectFn()))
        return stub

    def start_stub(self, stub, name):
        port = c_ushort(0)
        self.assertEqual(Q.stub_start(stub, name.encode(), byref(port)), 0)
        self.assertNotEqual(port.value, 0)
        return port.value

    def connected_proxy(self, name, on_connect=None):
        proxy = self.own(Q.proxy_free, Q.proxy_alloc(on_connect or ProxyConnectFn(), ProxyConnectFn()))
        return proxy

    def start_proxy(self, proxy, name):
        self.assertEqual(Q.proxy_start(proxy, name.encode()), 0)
        wait_for(lambda: Q.proxy_is_connected(proxy) == 1, "the proxy's connection")


class StartAndNames(LibraryCase):
    def test_start_up_shut_down_and_again(self):
        self.assertEqual(Q.dispatch_message(0.01), 1)
        Q.finalize()
        self.assertEqual(Q.dispatch_message(0.01), 0)
        Q.initialize_default()
        Q.finalize()
        Q.initialize(self.listeners, 16, 1)  # tearDown shuts it down
        self.assertEqual(err(0), "QUON_ERR_NONE_")
        self.assertEqual(err(IS_NOT_CREATED), "QUON_ERR_IS_NOT_CREATED_")
        self.assertEqual((Q.constant("quon_on_post"), Q.constant("quon_on_timer")), (0, 1))
        self.assertEqual(Q.inet_ntoa(Q.inet_addr(b"127.0.0.1")), b"127.0.0.1")

    def test_named_address_of_a_started_stub_is_captured(self):
        stub = self.stub("py_named")
        port = self.start_stub(stub, "py_named")
        names = self.own(Q.named_addresses_free, Q.named_addresses_alloc())
        self.assertEqual(Q.named_addresses_size(names), 0)

        def found():
            Q.capture_named_addresses(names)
            return any(Q.named_addresses_name(names, i) == b"py_named" for i in range(Q.named_addresses_size(names)))

        wait_for(found, "the stub's name among the learned ones")
        size = Q.named_addresses_size(names)
        i = [Q.named_addresses_name(names, i) for i in range(size)].index(b"py_named")
        self.assertEqual(Q.named_addresses_addr_port(names, i), port)
        self.assertEqual(Q.named_addresses_addr_ip(names, i), Q.inet_addr(b"127.0.0.1"))
        self.assertTrue(0 < Q.named_addresses_ttl(names, i) <= 8)
        # Out of range: null and 0, never an exception through the interface.
        for index in (size, size + 1, 0xFFFFFFFF):
            self.assertIsNone(Q.named_addresses_name(names, index))
            self.assertEqual(Q.named_addresses_addr_ip(names, index), 0)
            self.assertEqual(Q.named_addresses_addr_port(names, index), 0)
            self.assertEqual(Q.named_addresses_ttl(names, index), 0)
        a = MsgAddr(port, 1, 1)
        Q.msg_processing_by_serial_group(a, MsgAddr(port, 2, 2))
        Q.msg_processing_by_serial_alone(a)
        Q.msg_processing_by_parallel(a)


class Pair(LibraryCase):
    """A stub and a proxy in this process, the stub's endpoints built before it starts."""

    def make_pair(self, name, build_stub_side, build_proxy_side):
        self.proxies_seen = Recorder()
        on_connect = self.cb(StubConnectFn(lambda h, a: self.proxies_seen.add(h, a.ip, a.port)))
        self.stub_handle = self.stub(name, on_connect)
        stub_side = build_stub_side(self.stub_handle)
        self.port = self.start_stub(self.stub_handle, name)
        self.proxy_connected = Recorder()
        self.proxy_handle = self.connected_proxy(name, self.cb(ProxyConnectFn(lambda h: self.proxy_connected.add(h))))
        proxy_side = build_proxy_side(self.proxy_handle)
        self.start_proxy(self.proxy_handle, name)
        self.assertEqual(self.proxy_connected.wait()[0], self.proxy_handle)  # the handle comes first
        handle, ip, port, _ = self.proxies_seen.wait()
        self.assertEqual(handle, self.stub_handle)
        self.proxy_address = Addr(ip, port, None)
        return stub_side, proxy_side


class CallAndSignal(Pair):
    def serve_calls(self, stub):
        def on_call(h, frm, data, length, out, out_len, elapsed, remaining):
            answer = string_at(data, length)[::-1]
            ctypes.memmove(out, answer, len(answer))
            out_len[0] = len(answer)
            return 0

        self.signals = Recorder()
        return (self.own(Q.stub_call_free, Q.stub_call_alloc(1, 64, stub, self.cb(StubCallFn(on_call)), StubCancelFn())),
                self.own(Q.stub_signal_free, Q.stub_signal_alloc(
                    2, stub, self.cb(StubSignalFn(lambda h, a, d, n, e: self.signals.add(h, string_at(d, n)))),
                    StubCancelFn())))

    def test_call_asynchronous_and_delegated_and_signal(self):
        returns = Recorder()
        signal_returns = Recorder()

        def on_return(h, msg_num, result, data, length, elapsed):
            returns.add(h, msg_num, result, string_at(data, length) if data else b"")

        def proxy_side(proxy):
            return (self.own(Q.proxy_call_free, Q.proxy_call_alloc(1, proxy, self.cb(ProxyCallReturnFn(on_return)))),
                    self.own(Q.proxy_signal_free, Q.proxy_signal_alloc(
                        2, proxy, self.cb(ProxySignalReturnFn(lambda h, n, r, e: signal_returns.add(h, n, r))))))

        (_, stub_signal), (call, signal) = self.make_pair("py_call", self.serve_calls, proxy_side)

        buf, length, elapsed = create_string_buffer(64), c_uint(64), c_double(-1)
        promise = Q.proxy_call_async_call(call, b"abc", 3, 5.0)
        self.assertTrue(promise)
        self.assertEqual(Q.proxy_call_await_return(call, promise, buf, byref(length), byref(elapsed)), 0)
        self.assertEqual(buf.raw[:length.value], b"cba")
        self.assertGreaterEqual(elapsed.value, 0.0)

        msg_num = c_ushort(0)
        self.assertEqual(Q.proxy_call_delegate_call(call, byref(msg_num), b"xyz", 3, 5.0), 0)
        handle, num, result, data, thread = returns.wait()
        self.assertEqual((handle, num, result, data), (call, msg_num.value, 0, b"zyx"))
        self.assertNotEqual(thread, threading.get_ident())  # from a listener thread
        Q.proxy_call_cancel(call, 5)

        self.assertEqual(Q.proxy_signal_signal(signal, b"s1", 2, 5.0, byref(elapsed)), 0)
        self.assertEqual(Q.proxy_signal_await_return(signal, Q.proxy_signal_async_signal(signal, b"s2", 2, 5.0),
                                                     byref(elapsed)), 0)
        self.assertEqual(Q.proxy_signal_delegate_signal(signal, byref(msg_num), b"s3", 2, 5.0), 0)
        self.assertEqual(signal_returns.wait()[:3], (signal, msg_num.value, 0))
        self.signals.wait(3)
        self.assertEqual(sorted(item[1] for item in self.signals.items), [b"s1", b"s2", b"s3"])
        self.assertEqual(self.signals.items[0][0], stub_signal)
        Q.proxy_signal_cancel(signal, 5)

        local, remote = Addr(), Addr()
        self.assertEqual(Q.proxy_get_address(self.proxy_handle, byref(local), byref(remote)), 0)
        self.assertEqual((remote.ip, remote.port), (Q.inet_addr(b"127.0.0.1"), self.port))
        self.assertEqual(local.port, self.proxy_address.port)


class WithoutListeners(CallAndSignal):
    """Zero listener threads: an application thread runs every dispatch step."""

    listeners = 0

    def setUp(self):
        super().setUp()
        self.dispatching = True
        self.dispatcher = threading.Thread(target=self.dispatch)
        self.dispatcher.start()

    def dispatch(self):
        while self.dispatching and Q.dispatch_message(0.05) == 1:
            pass

    def tearDown(self):
        try:
            for free, handle in reversed(self.freeing):
                free(handle)
            self.freeing = []
        finally:
            self.dispatching = False
            self.dispatcher.join()
        super().tearDown()


class CallbackAndSignalback(Pair):
    def test_callback_answered_by_python_and_signalback(self):
        def on_callback(h, data, length, reply, reply_len, elapsed, remaining):
            answer = b"re:" + string_at(data, length)
            ctypes.memmove(reply, answer, len(answer))
            reply_len[0] = len(answer)
            return 0

        callback_returns, signalback_returns, signalbacks = Recorder(), Recorder(), Recorder()

        def stub_side(stub):
            return (self.own(Q.stub_callback_free, Q.stub_callback_alloc(3, stub, self.cb(StubCallbackReturnFn(
                        lambda h, n, a, r, d, ln, e: callback_returns.add(h, n, r, string_at(d, ln)))))),
                    self.own(Q.stub_signalback_free, Q.stub_signalback_alloc(4, stub, self.cb(StubSignalbackReturnFn(
                        lambda h, n, a, r, e: signalback_returns.add(h, n, r))))))

        def proxy_side(proxy):
            return (self.own(Q.proxy_callback_free, Q.proxy_callback_alloc(
                        3, 32, proxy, self.cb(ProxyCallbackFn(on_callback)), ProxyCancelFn())),
                    self.own(Q.proxy_signalback_free, Q.proxy_signalback_alloc(4, proxy, self.cb(ProxySignalbackFn(
                        lambda h, d, ln, e: signalbacks.add(h, string_at(d, ln)))), ProxyCancelFn())))

        (callback, signalback), (proxy_callback, proxy_signalback) = self.make_pair("py_back", stub_side, proxy_side)
        to = self.proxy_address
        buf, length, elapsed, msg_num = create_string_buffer(32), c_uint(32), c_double(-1), c_ushort(0)

        promise = Q.stub_callback_async_callback(callback, to, b"one", 3, 5.0)
        self.assertEqual(Q.stub_callback_await_return(callback, promise, buf, byref(length), byref(elapsed)), 0)
        self.assertEqual(buf.raw[:length.value], b"re:one")
        self.assertEqual(Q.stub_callback_delegate_callback(callback, byref(msg_num), to, b"two", 3, 5.0), 0)
        self.assertEqual(callback_returns.wait()[:4], (callback, msg_num.value, 0, b"re:two"))
        Q.stub_callback_cancel(callback, to, 5)

        self.assertEqual(Q.stub_signalback_signalback(signalback, to, b"sb1", 3, 5.0, byref(elapsed)), 0)
        promise = Q.stub_signalback_async_signalback(signalback, to, b"sb2", 3, 5.0)
        self.assertEqual(Q.stub_signalback_await_return(signalback, promise, byref(elapsed)), 0)
        self.assertEqual(Q.stub_signalback_delegate_signalback(signalback, byref(msg_num), to, b"sb3", 3, 5.0), 0)
        self.assertEqual(signalback_returns.wait()[:3], (signalback, msg_num.value, 0))
        signalbacks.wait(3)
        self.assertEqual(sorted(item[1] for item in signalbacks.items), [b"sb1", b"sb2", b"sb3"])
        self.assertEqual(signalbacks.items[0][0], proxy_signalback)
        Q.stub_signalback_cancel(signalback, to, 5)


class EventAndDatagram(Pair):
    def test_event_linked_notified_and_a_link_refused(self):
        links, events, refusals = Recorder(), Recorder(), Recorder()

        def stub_side(stub):
            return (self.own(Q.stub_event_free, Q.stub_event_alloc(
                        5, stub, self.cb(StubLinkFn(lambda h, a, e, r: 0)), StubUnlinkFn())),
                    self.own(Q.stub_event_free, Q.stub_event_alloc(
                        6, stub, self.cb(StubLinkFn(lambda h, a, e, r: 7)), StubUnlinkFn())))

        def on_event(h, data, length, elapsed):
            events.add(h, string_at(data, length) if data else None, length)

        def proxy_side(proxy):
            return (self.own(Q.proxy_event_free, Q.proxy_event_alloc(
                        5, proxy, ProxyLinkFn(), ProxyUnlinkFn(), self.cb(ProxyEventFn(on_event)))),
                    self.own(Q.proxy_event_free, Q.proxy_event_alloc(6, proxy, self.cb(ProxyLinkFn(
                        lambda h, n, r, e: refusals.add(h, n, r))), ProxyUnlinkFn(), ProxyEventFn())))

        (event, refusing), (linked, refused) = self.make_pair("py_event", stub_side, proxy_side)
        elapsed, msg_num = c_double(-1), c_ushort(0)
        self.assertEqual(Q.proxy_event_is_linked(linked), 0)
        self.assertEqual(Q.proxy_event_await_link_return(linked, Q.proxy_event_async_link(linked, 5.0),
                                                         byref(elapsed)), 0)
        self.assertEqual(Q.proxy_event_is_linked(linked), 1)
        self.assertEqual(Q.stub_event_notify(event, b"news", 4), 0)
        self.assertEqual(events.wait()[:3], (linked, b"news", 4))
        self.assertEqual(Q.stub_event_notify_nodata(event), 0)
        self.assertEqual(events.wait(2)[:3], (linked, None, 0))

        # A Python on_link that answers 7 refuses the link; the proxy hears 7.
        self.assertEqual(Q.proxy_event_delegate_link(refused, byref(msg_num), 5.0), 0)
        self.assertEqual(refusals.wait()[:3], (refused, msg_num.value, 7))
        self.assertEqual(Q.proxy_event_is_linked(refused), 0)

        Q.stub_event_unlink(event, self.proxy_address)
        wait_for(lambda: Q.proxy_event_is_linked(linked) == 0, "the stub's unlink")
        self.assertEqual(Q.proxy_event_await_link_return(linked, Q.proxy_event_async_link(linked, 5.0),
                                                         byref(elapsed)), 0)
        Q.stub_event_unlink_all_proxy(event)
        wait_for(lambda: Q.proxy_event_is_linked(linked) == 0, "the stub's unlink of all")
        Q.proxy_event_unlink(linked)

    def test_datagram_cast_and_broadcast_reach_the_proxy(self):
        datagrams = Recorder()

        def on_datagram(h, frm, data, length, elapsed):
            datagrams.add(h, string_at(data, length))

        (sender,), (receiver,) = self.make_pair(
            "py_datagram",
            lambda stub: (self.own(Q.stub_datagram_free, Q.stub_datagram_alloc(8, stub)),),
            lambda proxy: (self.own(Q.proxy_datagram_free, Q.proxy_datagram_alloc(
                8, proxy, self.cb(ProxyDatagramFn(on_datagram)))),))
        self.assertEqual(Q.stub_datagram_cast(sender, Q.inet_addr(b"127.0.0.1"), b"d1", 2), 0)
        self.assertEqual(datagrams.wait()[:2], (receiver, b"d1"))
        self.assertEqual(Q.stub_datagram_broadcast(sender, b"d2", 2), 0)
        self.assertEqual(datagrams.wait(2)[:2], (receiver, b"d2"))


class Command(Pair):
    def test_command_values_read_back_through_snapshots(self):
        syncs = Recorder()

        def on_sync(h, frm, model, elapsed, period, data, length):
            syncs.add(h, model, string_at(data, length))

        (stub_command,), (command,) = self.make_pair(
            "py_command",
            lambda stub: (self.own(Q.stub_command_free, Q.stub_command_alloc(
                9, stub, self.cb(StubSyncFn(on_sync)), self.cb(StubLinkFn(lambda h, a, e, r: 0)), StubUnlinkFn())),),
            lambda proxy: (self.own(Q.proxy_command_free, Q.proxy_command_alloc(
                9, proxy, ProxyLinkFn(), ProxyUnlinkFn())),))
        elapsed = c_double(-1)
        self.assertEqual(Q.proxy_command_await_link_return(command, Q.proxy_command_async_link(command, 5.0),
                                                           byref(elapsed)), 0)
        self.assertEqual(Q.proxy_command_is_linked(command), 1)
        self.assertEqual(Q.proxy_command_set_sync_model(command, 3, Q.constant("quon_on_post"), 0.0), 0)
        Q.proxy_command_set_history_size(command, 4)
        Q.stub_command_set_history_size(stub_command, 4)
        self.assertEqual(Q.proxy_command_write(command, b"first", 5), 0)
        block = Q.proxy_command_get(command, 6)
        self.assertTrue(block)
        ctypes.memmove(block, b"second", 6)
        self.assertEqual(Q.proxy_command_post(command, 6), 0)
        self.assertTrue(Q.proxy_command_get(command, 1))
        Q.proxy_command_cancel(command)  # gives the block back unsent
        self.assertEqual([item[:3] for item in (syncs.wait(1), syncs.wait(2))],
                         [(stub_command, 0, b"first"), (stub_command, 0, b"second")])

        history = Q.proxy_command_see_history(command, 4)
        try:
            self.assertEqual(Q.history_size(history), 2)
            values = [string_at(Q.history_data(history, i), Q.history_item_size(history, i)) for i in range(2)]
            self.assertEqual(values, [b"second", b"first"])  # newest first
            self.assertGreater(Q.history_timeout(history, 0), 4.0e9)  # sent on post: no time-out
            self.assertGreaterEqual(Q.history_clock(history, 0), Q.history_clock(history, 1))
            self.assertIsNone(Q.history_data(history, 2))
            self.assertEqual(Q.history_item_size(history, 2), 0)
        finally:
            Q.history_free(history)

        history = Q.stub_command_see_history(stub_command, self.proxy_address, 4)
        try:
            self.assertEqual([string_at(Q.history_data(history, i), Q.history_item_size(history, i))
                              for i in range(Q.history_size(history))], [b"second", b"first"])
        finally:
            Q.history_free(history)

        buf, length = create_string_buffer(16), c_uint(16)
        self.assertEqual(Q.proxy_command_read(command, buf, byref(length)), 0)
        self.assertEqual(buf.raw[:length.value], b"second")
        length.value = 16
        self.assertEqual(Q.stub_command_read(stub_command, self.proxy_address, buf, byref(length)), 0)
        self.assertEqual(buf.raw[:length.value], b"second")

        # Only the lowest bit of the boolean counts: 2 keeps values without on_sync, 3 hands them on.
        Q.stub_command_set_sync(stub_command, 2)
        self.assertEqual(Q.proxy_command_write(command, b"third", 5), 0)
        wait_for(lambda: Q.stub_command_read(stub_command, self.proxy_address, buf, byref(c_uint(16))) == 0
                 and buf.raw[:5] == b"third", "the kept third value")
        Q.stub_command_set_sync(stub_command, 3)
        self.assertEqual(Q.proxy_command_write(command, b"fourth", 6), 0)
        # Values of one proxy arrive in order: the third would have come before.
        self.assertEqual(syncs.wait(3)[:3], (stub_command, 0, b"fourth"))

        Q.stub_command_unlink(stub_command, self.proxy_address)
        wait_for(lambda: Q.proxy_command_is_linked(command) == 0, "the stub's unlink")
        msg_num = c_ushort(0)
        self.assertEqual(Q.proxy_command_delegate_link(command, byref(msg_num), 5.0), 0)
        wait_for(lambda: Q.proxy_command_is_linked(command) == 1, "the delegated link")
        Q.stub_command_unlink_all_proxy(stub_command)
        wait_for(lambda: Q.proxy_command_is_linked(command) == 0, "the stub's unlink of all")
        Q.proxy_command_unlink(command)


class Information(Pair):
    def values(self, history):
        """A snapshot's data, newest first; the snapshot is released."""
        self.assertTrue(history)
        try:
            return [string_at(Q.history_data(history, i), Q.history_item_size(history, i))
                    for i in range(Q.history_size(history))]
        finally:
            Q.history_free(history)

    def test_information_linked_by_tcp_and_multicast_and_read_back(self):
        asked, replies, unlinks, syncs = Recorder(), Recorder(), Recorder(), Recorder()

        def on_link(h, frm, tcp, elapsed, remaining):
            asked.add(h, tcp, remaining)
            return 0

        def on_sync(h, model, elapsed, period, data, length):
            syncs.add(h, model, string_at(data, length) if data else None)

        (publisher,), (subscriber,) = self.make_pair(
            "py_information",
            lambda stub: (self.own(Q.stub_information_free, Q.stub_information_alloc(
                10, stub, self.cb(StubInformationLinkFn(on_link)), StubUnlinkFn())),),
            lambda proxy: (self.own(Q.proxy_information_free, Q.proxy_information_alloc(
                10, proxy, self.cb(ProxyLinkFn(lambda h, n, r, e: replies.add(h, n, r))),
                self.cb(ProxyUnlinkFn(lambda h, error: unlinks.add(h, error))),
                self.cb(ProxySyncFn(on_sync)))),))
        on_post, on_timer = Q.constant("quon_on_post"), Q.constant("quon_on_timer")

        # The delegated link asks for TCP with the caller's budget.
        msg_num = c_ushort(0)
        self.assertEqual(Q.proxy_information_is_linked(subscriber), 0)
        self.assertEqual(Q.proxy_information_delegate_link(subscriber, byref(msg_num), 5.0), 0)
        self.assertEqual(replies.wait()[:3], (subscriber, msg_num.value, 0))
        handle, tcp, remaining, _ = asked.wait()
        self.assertEqual((handle, tcp), (publisher, 1))
        self.assertTrue(4.0 < remaining <= 5.0, remaining)
        self.assertEqual(Q.proxy_information_is_linked(subscriber), 1)

        Q.proxy_information_set_history_size(subscriber, 4)
        Q.stub_information_set_history_size(publisher, 4)
        self.assertEqual(Q.stub_information_write(publisher, b"first", 5), 0)
        block = Q.stub_information_get(publisher, 6)
        self.assertTrue(block)
        ctypes.memmove(block, b"second", 6)
        self.assertEqual(Q.stub_information_post(publisher, 6), 0)
        self.assertTrue(Q.stub_information_get(publisher, 1))
        Q.stub_information_cancel(publisher)  # gives the block back unsent
        self.assertEqual([item[:3] for item in (syncs.wait(1), syncs.wait(2))],
                         [(subscriber, on_post, b"first"), (subscriber, on_post, b"second")])
        self.assertEqual(self.values(Q.proxy_information_see_history(subscriber, 4)), [b"second", b"first"])
        self.assertEqual(self.values(Q.stub_information_see_history(publisher, 4)), [b"second", b"first"])
        buf, length = create_string_buffer(16), c_uint(16)
        self.assertEqual(Q.proxy_information_read(subscriber, buf, byref(length)), 0)
        self.assertEqual(buf.raw[:length.value], b"second")
        length.value = 16
        self.assertEqual(Q.stub_information_read(publisher, buf, byref(length)), 0)
        self.assertEqual(buf.raw[:length.value], b"second")

        # Only the lowest bit of the boolean counts: 2 keeps data without on_sync, 3 hands them on.
        Q.proxy_information_set_sync(subscriber, 2)
        self.assertEqual(Q.stub_information_write(publisher, b"third", 5), 0)
        wait_for(lambda: Q.proxy_information_read(subscriber, buf, byref(c_uint(16))) == 0
                 and buf.raw[:5] == b"third", "the kept third datum")
        Q.proxy_information_set_sync(subscriber, 3)
        self.assertEqual(Q.stub_information_write(publisher, b"fourth", 6), 0)
        self.assertEqual(syncs.wait(3)[:3], (subscriber, on_post, b"fourth"))

        # Periodic distribution, then back to every post; a model the stub does not know is refused.
        self.assertEqual(Q.stub_information_set_sync_model(publisher, on_timer, 0.05), 0)
        self.assertEqual(syncs.wait_until(lambda item: item[1] == on_timer)[:3], (subscriber, on_timer, b"fourth"))
        self.assertEqual(Q.stub_information_set_sync_model(publisher, on_post, 0.0), 0)
        self.assertEqual(err(Q.stub_information_set_sync_model(publisher, 7, 1.0)), "QUON_ERR_NOT_SUPPORT_CODE_")

        Q.stub_information_unlink(publisher, self.proxy_address)
        self.assertEqual(unlinks.wait()[:2], (subscriber, 0))
        self.assertEqual(Q.proxy_information_is_linked(subscriber), 0)

        # A multicast subscription (the flag's lowest bit 0), ended by the stub's unlink of all.
        elapsed = c_double(-1)
        self.assertEqual(Q.proxy_information_await_link_return(
            subscriber, Q.proxy_information_async_link(subscriber, 2, 5.0), byref(elapsed)), 0)
        self.assertEqual(asked.wait(2)[:2], (publisher, 0))
        self.assertEqual(Q.stub_information_write(publisher, b"fifth", 5), 0)
        self.assertEqual(syncs.wait_until(lambda item: item[2] == b"fifth")[:2], (subscriber, on_post))
        Q.stub_information_unlink_all_proxy(publisher)
        self.assertEqual(unlinks.wait(2)[:2], (subscriber, 0))
        self.assertEqual(Q.proxy_information_is_linked(subscriber), 0)

        # The flag's lowest bit 1 asks for TCP again; the proxy ends this link itself.
        self.assertEqual(Q.proxy_information_await_link_return(
            subscriber, Q.proxy_information_async_link(subscriber, 3, 5.0), byref(elapsed)), 0)
        self.assertEqual(asked.wait(3)[:2], (publisher, 1))
        Q.proxy_information_unlink(subscriber)
        self.assertEqual(Q.proxy_information_is_linked(subscriber), 0)


class Lifetimes(LibraryCase):
    def test_parent_freed_before_its_endpoints(self):
        proxy = Q.proxy_alloc(ProxyConnectFn(), ProxyConnectFn())
        call = Q.proxy_call_alloc(1, proxy, ProxyCallReturnFn())
        stub = Q.stub_alloc(StubConnectFn(), StubConnectFn())
        event = Q.stub_event_alloc(2, stub, StubLinkFn(), StubUnlinkFn())
        self.assertEqual(Q.stub_start(stub, b"py_orphan", byref(c_ushort(0))), 0)
        self.assertEqual(Q.proxy_start(proxy, b"py_orphan"), 0)
        Q.proxy_free(proxy)
        Q.stub_free(stub)
        msg_num, elapsed = c_ushort(0), c_double(0)
        self.assertEqual(err(Q.proxy_call_delegate_call(call, byref(msg_num), b"x", 1, 1.0)),
                         "QUON_ERR_IS_NOT_CREATED_")
        self.assertEqual(err(Q.proxy_call_await_return(call, Q.proxy_call_async_call(call, b"x", 1, 1.0), None, None,
                                                       byref(elapsed))), "QUON_ERR_IS_NOT_CREATED_")
        self.assertEqual(err(Q.stub_event_notify(event, b"x", 1)), "QUON_ERR_IS_NOT_CREATED_")
        self.assertEqual(err(Q.stub_event_notify_nodata(event)), "QUON_ERR_IS_NOT_CREATED_")
        Q.proxy_call_free(call)
        Q.stub_event_free(event)

    def test_freeing_an_endpoint_stops_its_parent(self):
        stub = self.stub("py_stops")
        proxy = self.connected_proxy("py_stops")
        endpoints = [(Q.stub_signal_free, Q.stub_signal_alloc(1, stub, StubSignalFn(), StubCancelFn())),
                     (Q.proxy_signalback_free, Q.proxy_signalback_alloc(1, proxy, ProxySignalbackFn(),
                                                                        ProxyCancelFn()))]
        self.start_stub(stub, "py_stops")
        self.assertEqual(Q.proxy_start(proxy, b"py_stops"), 0)
        self.assertEqual((Q.stub_is_started(stub), Q.proxy_is_started(proxy)), (1, 1))
        for free, handle in endpoints:
            free(handle)
        self.assertEqual((Q.stub_is_started(stub), Q.proxy_is_started(proxy)), (0, 0))
        # Stopped already: stopping again is refused as for a handle never started.
        self.assertEqual((Q.proxy_stop(proxy), Q.stub_stop(stub)), (IS_NOT_CREATED, IS_NOT_CREATED))

    def test_null_handles_give_not_created_null_or_zero(self):
        skip = {"quon_proxy_alloc", "quon_stub_alloc", "quon_named_addresses_alloc"}
        for name, (restype, argtypes) in SIGNATURES.items():
            if name in skip or not argtypes or argtypes[0] is not H:
                continue
            with self.subTest(name):
                args = [t() for t in argtypes]  # null handle, zeros and null pointers
                got = getattr(Q, name[len("quon_"):])(*args)
                if restype is c_int and not name.endswith(("_is_linked", "_is_started", "_is_connected")):
                    self.assertEqual(got, IS_NOT_CREATED)
                else:
                    self.assertIn(got, (None, 0, 0.0))
        for name, (restype, argtypes) in SIGNATURES.items():
            if name.endswith("_alloc") and name not in skip:
                with self.subTest(name):
                    args = [t() for t in argtypes]
                    args[0] = 1
                    self.assertIsNone(getattr(Q, name[len("quon_"):])(*args))  # on a null parent


def tearDownModule():
    with open(EXPORTS) as f:
        listed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    typed = set(SIGNATURES) | set(CONSTANTS)
    assert listed == typed, "listed but not typed here, or the reverse: %s" % sorted(listed ^ typed)
    # Only a run of every test calls every export.
    if len(sys.argv) <= 1:
        assert CALLED == listed, "never called: %s" % sorted(listed - CALLED)
        sys.stderr.write("every one of the %d exports was called\n" % len(CALLED))

def main():
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
