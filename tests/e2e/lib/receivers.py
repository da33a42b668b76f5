#!/usr/bin/python3
# Lightweight video connections for the watcher tests and bench/watchers: webrtcbin peers that make the page's offer
# (one receive-only VP8 video with transport-wide feedback, `input` unordered without
# retransmits, then `events`), send it without candidates as the page does, and count the frames
# that arrive without decoding them (depayloaded only). They send nothing on the channels.
#
# Commands, one JSON object a line on standard input; answers, one a line on standard output:
#   {"open": ID, "url": U, "token": T, "slot": S or null}  ->  {"opened": ID, "status": N, "error": E}
#   {"stats": true}  ->  {"stats": {ID: {"frames": N}}}
#   {"close": ID}
import json
import random
import sys
import threading
import time
import urllib.error
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)
# Looked up once here: PyGObject fills in these attributes lazily, and two streaming threads doing
# it at once can find them missing.
PROBE_BUFFER, PROBE_OK = Gst.PadProbeType.BUFFER, Gst.PadProbeReturn.OK
make_element = Gst.ElementFactory.make

TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
VIDEO_CAPS = (
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,ssrc=(uint){ssrc},"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,"
    "rtcp-fb-transport-cc=(boolean)true,extmap-4=(string)\"" + TWCC_URI + "\""
    # (webrtcbin 1.22 makes no offer from caps without an SSRC)
)
out_lock = threading.Lock()
conns = {}


def say(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def now_ms():
    return time.monotonic() * 1000.0


class Conn:
    def __init__(self, cid, url, token, slot):
        self.id, self.url, self.token, self.slot = cid, url, token, slot
        self.frames = 0
        self.pipe = Gst.Pipeline.new(f"c{cid}")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", None)
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        # A browser shows a frame that comes a little late. Without a jitter buffer, a receiver
        # whose own core is busy dropped whole frames that had arrived, and counted less than the
        # server sent.
        self.webrtc.set_property("latency", 500)
        self.pipe.add(self.webrtc)
        self.webrtc.connect("pad-added", self.on_pad)
        self.pipe.set_state(Gst.State.PLAYING)
        tr = self.webrtc.emit(
            "add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, Gst.Caps.from_string(VIDEO_CAPS.replace("{ssrc}", str(random.randrange(1, 2**31))))
        )
        tr.set_property("do-nack", True)
        opts = Gst.Structure.new_from_string("options,ordered=(boolean)false,max-retransmits=(int)0")
        self.input = self.webrtc.emit("create-data-channel", "input", opts)
        self.events = self.webrtc.emit("create-data-channel", "events", None)
        threading.Thread(target=self.negotiate, daemon=True).start()

    # The pad itself is left alone: PyGObject may not know its class (GstWebRTCBinSrcPad) on
    # every thread. webrtcbin adds one pad here, the video's.
    def on_pad(self, _webrtc, _pad):
        depay = make_element("rtpvp8depay", None)
        sink = make_element("fakesink", None)
        sink.set_property("sync", False)
        sink.set_property("async", False)
        self.pipe.add(depay)
        self.pipe.add(sink)
        depay.link(sink)
        depay.sync_state_with_parent()
        sink.sync_state_with_parent()
        self.webrtc.link_pads(None, depay, "sink")
        depay.get_static_pad("src").add_probe(PROBE_BUFFER, self.on_frame)

    def on_frame(self, _pad, _info):
        self.frames += 1
        return PROBE_OK

    # On a thread of its own: the promise waits and the request blocks.
    def negotiate(self):
        promise = Gst.Promise.new()
        self.webrtc.emit("create-offer", None, promise)
        promise.wait()
        reply = promise.get_reply()
        offer = reply.get_value("offer") if reply else None
        if offer is None or offer.sdp is None:
            say({"opened": self.id, "status": 0, "error": "no offer made"})
            return
        self.webrtc.emit("set-local-description", offer, None)
        self.post(offer.sdp.as_text())

    def post(self, sdp):
        body = {"type": "offer", "sdp": sdp}
        if self.slot:
            body.update(slot=self.slot, spectate=True)
        req = urllib.request.Request(
            self.url + "/api/offer",
            data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json", "Authorization": "Bearer " + self.token},
        )
        try:
            with urllib.request.urlopen(req, timeout=30) as res:
                answer = json.loads(res.read())
        except urllib.error.HTTPError as e:
            try:
                err = json.loads(e.read()).get("error", "")
            except Exception:
                err = ""
            say({"opened": self.id, "status": e.code, "error": err})
            GLib.idle_add(self.close)
            return
        except Exception as e:  # noqa: BLE001 - reported to the controller
            say({"opened": self.id, "status": 0, "error": str(e)})
            GLib.idle_add(self.close)
            return
        _, msg = GstSdp.SDPMessage.new_from_text(answer["sdp"])
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        self.webrtc.emit("set-remote-description", desc, None)
        say({"opened": self.id, "status": 200})

    def close(self):
        if self.pipe is not None:
            self.pipe.set_state(Gst.State.NULL)
            self.pipe = None
        return False


def command(line):
    c = json.loads(line)
    if "open" in c:
        conns[c["open"]] = Conn(c["open"], c["url"], c["token"], c.get("slot"))
    elif "stats" in c:
        out = {}
        for cid, conn in conns.items():
            out[cid] = {"frames": conn.frames}
        say({"stats": out})
    elif "close" in c:
        conn = conns.pop(c["close"], None)
        if conn:
            conn.close()
    return False


def read_commands():
    for line in sys.stdin:
        if line.strip():
            GLib.idle_add(command, line)
    GLib.idle_add(loop.quit)


loop = GLib.MainLoop()
threading.Thread(target=read_commands, daemon=True).start()
loop.run()
for conn in conns.values():
    conn.close()
