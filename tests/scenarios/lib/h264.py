"""Annex-B H.264 for the tests: NAL units, access units, what ffprobe sees."""
import re
import subprocess


def split_nals(data):
    """Splits an Annex-B stream at every start code; each piece keeps its own start code."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b"\x00\x00\x01", i + 3)
    n = len(data)
    return [data[s:e] for s, e in zip(starts, starts[1:] + [n])]


def nal_type(nal):
    off = 4 if nal[2] == 0 else 3
    return nal[off] & 0x1F


def split_access_units(data):
    """Groups NAL units into access units: a new unit begins at an AUD, SPS, PPS or SEI that
    follows a picture, or at a picture whose first_mb_in_slice is 0 (first bit of the slice header set)."""
    units = []
    cur = []
    seen_picture = False
    for nal in split_nals(data):
        t = nal_type(nal)
        off = 4 if nal[2] == 0 else 3
        starts_new = False
        if t in (6, 7, 8, 9) and seen_picture:
            starts_new = True
        elif t in (1, 5) and seen_picture and len(nal) > off + 1 and (nal[off + 1] & 0x80):
            starts_new = True
        if starts_new and cur:
            units.append(b"".join(cur))
            cur = []
            seen_picture = False
        cur.append(nal)
        if t in (1, 5):
            seen_picture = True
    if cur:
        units.append(b"".join(cur))
    return units


def read_clip(path):
    with open(path, "rb") as f:
        return f.read()


def probe_stream(path):
    """"codec,width,height" of the first video stream of a file, as ffprobe reads it."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                        "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return r.stdout.strip()


def key_frame_slice_runs(data):
    """The lengths of the runs of IDR slices in a stream, in order: the slices
    of a key frame, unless something (parameter sets) stands between them."""
    runs, run = [], 0
    for nal in split_nals(data):
        if nal_type(nal) == 5:
            run += 1
        elif run:
            runs.append(run)
            run = 0
    return runs + ([run] if run else [])


DECODER_FAULT = re.compile(r"\[h264 @|corrupt decoded frame|error while decoding|concealing")


def decoder_complaints(data, path="/tmp/capture.h264"):
    """ffmpeg's complaints when it decodes a captured stream from its first key
    frame on, without its last picture, which may lack its end."""
    units = split_access_units(data)
    first = next((i for i, u in enumerate(units) if any(nal_type(n) == 7 for n in split_nals(u))), len(units))
    with open(path, "wb") as f:
        f.write(b"".join(units[first:-1]))
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-threads", "1", "-f", "h264", "-i", path,
                        "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    return [l for l in r.stderr.splitlines() if DECODER_FAULT.search(l) and "estimate rate" not in l]


def sliced_stream_faults(data, slices):
    """What a viewer would see wrong in a captured stream whose key frames have
    `slices` slices: key frames whose slices do not follow each other (the
    first and last may be cut by the capture), and the decoder's complaints."""
    runs = key_frame_slice_runs(data)
    if len(runs) < 3 or any(n != slices for n in runs[1:-1]):
        return ["key frame slice runs %s" % runs[:20]]
    return decoder_complaints(data)
