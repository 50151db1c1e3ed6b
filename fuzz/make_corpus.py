#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (committed; run again
after changing the input format of a target). Each seed is a small, meaningful case in the
target's input format (see the comment at the top of each fuzz_*.cpp). Seeds named regress-* once
broke a target; the replay tests keep them passing."""
import hashlib
import json
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = 1012


def be16(v):
    return struct.pack(">H", v & 0xFFFF)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


# ---- fuzz_link_reports ------------------------------------------------------------------------

APP, FILE_LAYER, FILE_DATA, RAW_FLAG = 0, 1, 2, 3


def report(kind, payload=b"", last=False, slot=0, cmd=None, bad_crc=False, raw_length=None,
           raw_offset=None, raw_flag=None, filler=None, n=None):
    ctl = kind
    if last:
        ctl |= 0x04
    if bad_crc:
        ctl |= 0x08
    if raw_length is not None:
        ctl |= 0x10
    if raw_offset is not None:
        ctl |= 0x20
    if cmd is not None:
        ctl |= 0x40
    if filler is not None:
        ctl |= 0x80
    out = bytes([ctl])
    if kind == RAW_FLAG:
        out += be16(raw_flag)
    if cmd is not None:
        out += be16(cmd)
    out += be32(raw_offset) if raw_offset is not None else be16(slot)
    if raw_length is not None:
        out += be16(raw_length)
    if filler is not None:
        out += be16(n) + bytes([filler])
    else:
        out += be16(len(payload)) + payload
    return out


def filler_bytes(seed, n):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


def message(cmd, text, kind=APP):
    """A JSON message cut into reports as the pad sends it."""
    data = text.encode() if isinstance(text, str) else text
    out = b""
    pos = 0
    first = True
    while True:
        piece = data[pos:pos + DATA]
        last = pos + len(piece) == len(data)
        out += report(kind, piece, last=last, slot=pos // DATA, cmd=cmd if first else None)
        first = False
        pos += len(piece)
        if last:
            return out


def file_run(cmd, size, seed, start=0, skip_slot=None):
    """File-data reports of `size` bytes of filler from file offset `start` (a multiple of 1012)."""
    out = b""
    pos = 0
    first = True
    while pos < size:
        n = min(DATA, size - pos)
        slot = (start + pos) // DATA
        if slot != skip_slot:
            out += report(FILE_DATA, last=pos + n == size, slot=slot, cmd=cmd if first else None,
                          filler=(seed + pos * 7) & 0xFF, n=n)
        first = False
        pos += n
    return out


def file_content(size, seed):
    data = b""
    pos = 0
    while pos < size:
        n = min(DATA, size - pos)
        data += filler_bytes((seed + pos * 7) & 0xFF, n)
        pos += n
    return data


def announce(cmd, name, size, md5, file_type="1", start=None):
    info = {"func": "file_info", "file_name": name, "file_size": str(size), "isDir": "0",
            "md5": md5, "file_type": file_type}
    if start is not None:
        info["start_offset"] = str(start)
    return message(cmd, json.dumps(info), FILE_LAYER)


def link_seeds():
    touch = json.dumps({"func": "TouchInfo", "info": [
        {"x": "10", "y": "20", "pressure": "300", "btnId": "-1"},
        {"x": "11", "y": "21", "pressure": "0", "btnId": "-1"}]})
    big = json.dumps({"func": "GetDeviceInfo", "ret": "0", "serial": "S" * 2400})
    content = file_content(2500, 0x31)
    md5 = hashlib.md5(content).hexdigest()
    seeds = {
        "single_message": message(7, touch),
        "three_reports": message(8, big),
        "two_messages_back_to_back": message(9, touch) + message(10, '{"func":"GetDeviceStatus","ret":"0"}'),
        "second_report_lost": report(APP, big[:DATA].encode(), slot=0, cmd=11)
        + report(APP, big[2 * DATA:].encode(), last=True, slot=2) + message(12, touch),
        "bad_crc_mid_message": report(APP, big[:DATA].encode(), slot=0, cmd=13)
        + report(APP, big[DATA:2 * DATA].encode(), slot=1, bad_crc=True)
        + report(APP, big[2 * DATA:].encode(), last=True, slot=2),
        "new_message_interrupts": report(APP, big[:DATA].encode(), slot=0, cmd=14) + message(15, big),
        "bad_length_and_offset": report(APP, b"{}", last=True, cmd=16, raw_length=11)
        + report(APP, b"{}", last=True, cmd=17, raw_length=1025)
        + report(APP, b"{}", last=True, cmd=18, raw_offset=5)
        + report(RAW_FLAG, touch.encode(), cmd=19, raw_flag=0x0301),
        "file_received_whole": announce(20, "sig.bin", len(content), md5) + file_run(21, len(content), 0x31),
        "file_md5_without_first_char": announce(22, "sig.bin", len(content), md5[1:])
        + file_run(23, len(content), 0x31),
        "file_loss_then_resume": announce(24, "part.bin", len(content), md5)
        + file_run(25, len(content), 0x31, skip_slot=1)
        + announce(26, "part.bin", len(content), md5, start=DATA)
        + file_run(27, len(content) - DATA, (0x31 + DATA * 7) & 0xFF, start=DATA),
        "file_bad_names": announce(28, "../x", 10, "0" * 32) + announce(29, "a", 10, "0" * 32, file_type="..")
        + announce(30, "", 10, "0" * 32),
        "regress-json_inside_file_run": announce(31, "mix.bin", len(content), md5)
        + report(FILE_DATA, cmd=32, filler=0x31, n=DATA)
        + report(APP, big[:DATA].encode(), slot=1)
        + report(APP, touch.encode(), last=True, slot=2),
        "regress-file_data_inside_json_run": announce(33, "mix2.bin", len(content), md5)
        + report(APP, big[:DATA].encode(), slot=0, cmd=34)
        + report(FILE_DATA, slot=1, filler=0x31, n=DATA)
        + report(APP, big[2 * DATA:].encode(), last=True, slot=2),
        "outgoing_replies": message(35, '{"func":"file_info_result","ret":"0","msg":"success"}', FILE_LAYER)
        + message(36, '{"func":"file_result","ret":"14"}', FILE_LAYER),
        "file_layer_between_announce_and_data": announce(37, "gap.bin", len(content), md5)
        + message(38, '{"func":"other"}', FILE_LAYER) + file_run(39, len(content), 0x31),
    }
    return seeds


# ---- fuzz_pad_json ------------------------------------------------------------------------------

def pad_json_seeds():
    msgs = {
        "device_info": {"func": "GetDeviceInfo", "ret": "0", "VendorName": "Inkwise", "ProductName": "SP500",
                        "PressureLevel": "2048", "DeviceType": "1", "SignWidth": "800", "SignHeight": "480",
                        "serial": "IW5000000001", "PCode": "IW-SP500", "Manufacturer": "Inkwise"},
        "device_info_long_strings": {"func": "GetDeviceInfo", "ret": "5", "VendorName": "V" * 80,
                                     "ProductName": "P" * 60, "serial": "S" * 30, "SignWidth": "99999999999"},
        "status": {"func": "GetDeviceStatus", "ret": "0"},
        "set_cmd": {"func": "SetCmdToDevice", "ret": "0"},
        "set_info": {"func": "SetDeviceInfo", "ret": "3"},
        "desktop_pic": {"func": "SetDesktopPic", "ret": "12"},
        "evaluate_ack": {"func": "SetEvaluateCmd", "flag": "0", "ret": "0"},
        "evaluate_choice": {"func": "SetEvaluateCmd", "flag": "1", "ret": "0", "choice": "3"},
        "close_all": {"func": "close_all_operate", "ret": "0"},
        "touch": {"func": "TouchInfo", "info": [{"x": "10", "y": "20", "pressure": "300", "btnId": "-1"},
                                                 {"x": "11", "y": "21", "pressure": "0", "btnId": "-1"},
                                                 {"x": "0", "y": "0", "pressure": "0", "btnId": "3"}]},
        "touch_odd_types": {"func": "TouchInfo", "info": [{"x": 5, "y": 6.9, "pressure": None, "btnId": True},
                                                           7, "text", None, {"x": [1], "y": {"a": 1}}]},
        "touch_info_not_array": {"func": "TouchInfo", "info": {"x": "1"}},
    }
    seeds = {k: json.dumps(v).encode() for k, v in msgs.items()}
    seeds["not_json"] = b'{"func":"TouchInfo","info":['
    seeds["deep"] = b"[" * 1200
    return seeds


# ---- fuzz_page_requests -------------------------------------------------------------------------

def frame(text):
    data = text.encode() if isinstance(text, str) else text
    return bytes([0]) + be16(len(data)) + data


def touch(x, y, p, btn=-1):
    return bytes([1]) + be32(x) + be32(y) + be32(p) + be32(btn)


def evaluation(ret, choice, flag):
    return bytes([2]) + be32(ret) + be32(choice) + be32(flag)


def result(request, ret):
    return bytes([3, request]) + be32(ret)


def geometry(w, h, level, serial=b"IW5000000001"):
    return bytes([4, w, h]) + be32(level) + bytes([len(serial)]) + serial


def stroke(n, x0=100, y0=100, p=800):
    out = b""
    for i in range(n):
        out += touch(x0 + 3 * i, y0 + 2 * i, p)
    return out + touch(x0 + 3 * n, y0 + 2 * n, 0)


def page_seeds():
    return {
        "requests": frame('{"func":"GetDeviceStatus"}') + frame('{"func":"GetDeviceInfo"}')
        + frame('{"func":"SetCmdToDevice"}') + frame('{"func":"SetCmdToDevice","flag":"0"}')
        + frame('{"func":"Unknown","flag":1}') + frame("not JSON") + frame('{"func":7}') + frame("[1,2]"),
        "image_capture": frame('{"func":"GetDeviceInfo"}') + frame('{"func":"SetCmdToDevice","flag":1}')
        + stroke(14) + touch(0, 0, 0, 2) + stroke(3) + frame('{"func":"SetCmdToDevice","flag":3}'),
        "raw_capture": frame('{"func":"SetCmdToDevice","flag":"1","point_type":0}') + stroke(25)
        + touch(0, 0, 0, 4) + stroke(2),
        "odd_geometry_capture": geometry(0, 1, 0) + frame('{"func":"GetDeviceInfo"}')
        + frame('{"func":"SetCmdToDevice","flag":1,"point_type":"1"}') + touch(0x7FFFFFFF, 0x80000000, 0x7FFFFFFF)
        + touch(5, 5, 0x7FFFFFFF) + touch(0x80000000, 7, 1) + touch(1, 1, 0),
        "geometry_change_mid_capture": geometry(5, 4, 2048) + frame('{"func":"GetDeviceInfo"}')
        + frame('{"func":"SetCmdToDevice","flag":1}') + stroke(5) + geometry(8, 9, 0xFFFFFFFF)
        + frame('{"func":"GetDeviceInfo"}') + stroke(5) + frame('{"func":"SetCmdToDevice","flag":2}') + stroke(2),
        "failed_info_keeps_old": result(1, 9) + frame('{"func":"GetDeviceInfo"}') + result(1, 0)
        + geometry(6, 6, 1, b"X" * 25) + frame('{"func":"GetDeviceInfo"}'),
        "evaluation": frame('{"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":2}') + evaluation(0, 3, 1)
        + frame('{"func":"SetEvaluateCmd","flag":"1","timeout":"-5","num":"4"}') + result(3, 13),
        # Pen samples far outside the image in a stroke: each thick segment to them once took
        # seconds to draw, holding up the library's receive thread.
        "regress-far_samples_stall_drawing": frame('{"func":"SetCmdToDevice","flag":1}') + touch(100, 100, 800)
        + b"".join(touch(200 + i, -0x80000000 if i % 2 else 0x7FFFFFFF, 800) for i in range(8))
        + touch(150, 150, 800) + touch(150, 150, 0),
        "member_types": frame('{"func":"SetEvaluateCmd","flag":1e999,"timeout":2.5,"num":"99999999999"}')
        + frame('{"func":"SetCmdToDevice","flag":true}') + frame('{"func":"SetCmdToDevice","flag":1,"point_type":[0]}')
        + frame('{"func":"SetCmdToDevice","flag":" -3x"}'),
    }


# ---- fuzz_cmdid_file and fuzz_uevent -------------------------------------------------------------

def cmdid_seeds():
    return {
        "written_layout": b"[protocal]\nhidcmdid = 41\n",
        "mixed_case": b"[Protocal]\nHIDCmdId=65535\n",
        "empty": b"",
        "other_sections": b"; comment\n[other]\nx=1\n\n[PROTOCAL]\nhidcmdid=70000\n[last]\ny = 2\n",
        "not_a_number": b"[protocal]\nhidcmdid = abc\n",
        "negative": b"[protocal]\nhidcmdid = -5\n",
        "binary": bytes(range(256)),
    }


def uevent(vid, pid, text):
    return be16(vid) + be16(pid) + text


def uevent_seeds():
    path = b"/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:206D:0003.0001/hidraw/hidraw0"
    fields = b"\0ACTION=add\0DEVPATH=" + path + b"\0SUBSYSTEM=hidraw\0DEVNAME=hidraw0\0SEQNUM=4711\0"
    return {
        "add": uevent(0x206D, 0x0003, b"add@" + path + fields),
        "remove": uevent(0x206D, 0x0003, b"remove@" + path + fields.replace(b"=add", b"=remove")),
        "lower_case_ids": uevent(0x206D, 0x0003, b"add@" + path.lower()),
        "other_pad": uevent(0x0471, 0x0017, b"add@" + path),
        "not_hidraw": uevent(0x206D, 0x0003, b"add@/devices/usb1/1-2/1-2:1.0/0003:206D:0003.0001/input/input7"),
        "bind": uevent(0x206D, 0x0003, b"bind@" + path),
        "unknown_pair": uevent(0, 0, b"add@" + path),
        "libudev": uevent(0x206D, 0x0003, b"libudev\0\xfe\xed\xca\xfe" + b"\0" * 32),
    }


# ---- fuzz_reassembly --------------------------------------------------------------------------
# The link's records behind a file-state byte and a start slot: an open announced file from 0,
# and a recorded loss with a file announced to resume at report 3.


def reassembly_seeds():
    seeds = {}
    for name, data in link_seeds().items():
        seeds["open_" + name] = b"\x01\x00\x00" + data
    for name in ("file_loss_then_resume", "new_message_interrupts"):
        seeds["loss_pending_" + name] = b"\x03\x00\x03" + link_seeds()[name]
    return seeds


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def main():
    write("fuzz_link_reports", link_seeds())
    write("fuzz_reassembly", reassembly_seeds())
    write("fuzz_pad_json", pad_json_seeds())
    write("fuzz_page_requests", page_seeds())
    write("fuzz_cmdid_file", cmdid_seeds())
    write("fuzz_uevent", uevent_seeds())


if __name__ == "__main__":
    main()
