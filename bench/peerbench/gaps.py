"""Where kadex trails a peer: why, and what would close the gap."""
import os

from .layout import native_plugins
from .tables import ms, rt

# Where kadex is slower than a peer on another decoding library, this says
# why the gap is not kadex's own.
OTHER_LIBRARY_GAPS = {
    ("flac", "ffmpeg"): "ffmpeg decodes FLAC with libavcodec's own decoder, which decodes frames on several "
                        "threads and writes from another, and checks no MD5 signature; kadex decodes a long "
                        "file with libFLAC, the reference decoder, on several threads too, and computes the "
                        "stream's signature on one more, in order: that thread's pass over every byte is the "
                        "least a long file takes there.",
    ("ogg", "oggdec"): "oggdec decodes Vorbis with libvorbis, the reference decoder; kadex's 07-ogg.so uses "
                       "libavcodec's Vorbis decoder, within one 16-bit step of it.",
    ("opus", "ffmpeg"): "ffmpeg decodes Opus with libavcodec's own decoder, not libopus, which kadex, opusdec "
                        "and ffmpeg -c:a libopus use.",
    ("mp3", "ffmpeg"): "ffmpeg decodes MP3 with libavcodec's own decoder, not libmpg123.",
    ("mp3", "sox"): "sox decodes MP3 with libmad in fixed point, and doesn't trim the encoder's delay and "
                    "padding; kadex uses libmpg123.",
}

# Where kadex is slower than a peer on its own decoding library: what the
# peer is spared.
SAME_LIBRARY_GAPS = {
    "mp3": "kadex's 05-mpg123.so makes the same libmpg123 calls as mpg123 -w (16-bit synthesis, gapless, "
           "read into a 64 KiB buffer), and the instruction counts differ by a fraction of a percent; a gap in "
           "time is the machine's noise or the kernel's side of the writes (see the host overhead below).",
    "ogg": "07-ogg.so decodes Vorbis with libavcodec's Vorbis decoder, as ffmpeg does, and keeps libvorbisfile's "
           "rules for the stream's start and end; ffmpeg's time is on several threads (compare its CPU time).",
    "flac": "06-flac.so decodes with libFLAC and checks the MD5 signature (its own check), as flac -d does; "
            "a long file decodes on several threads, the signature on one more.",
    "opus": "07-ogg.so decodes through opusfile, as opusdec does.",
    **{key: f"{plugin} renders with the same library at the same settings; the instruction counts in the table "
            "compare the two, and a gap in time without one in instructions is the machine's noise or the "
            "kernel's side of the writes." + extra
       for key, plugin, extra in (
           ("mod", "25-openmpt.so", ""), ("vgm", "09-gme.so", ""),
           ("vgz", "09-gme.so", " The .vgz is unpacked by the library as it loads the file."),
           ("mid", "26-fluidsynth.so", " `fluidsynth -F` renders 2 s more than kadex after the last voice (its "
                                       "player's end), which counts against it, not kadex. Under callgrind the "
                                       "library's synthesis executes the same instructions in both, routine by "
                                       "routine, and the plugin's conversion of the synthesizer's floats to 16 "
                                       "bits takes the place of libsndfile's in `fluidsynth -F` at about the same "
                                       "count; so a gap in time that holds on an idle machine is not in the "
                                       "instructions but in how they run (the caches, the writes), which only "
                                       "a machine with hardware counters (`perf stat`) can show."))},
}


# Where the Windows build's time goes under Wine that is not kadex's: what the
# profiles of the Wine runs show, the same for every plugin.
WINE_COSTS = (
    "perf can't name the Windows DLLs that Wine maps itself: kadex.exe and the plugin DLL, with the decoding "
    "library linked into it, are the `[JIT]` share. So under Wine the decoder's own code is most of the time, "
    "and it is slower there for reasons of the target, not of kadex: 32-bit code (eight general registers "
    "instead of sixteen, 32-bit arithmetic for the 64-bit parts of the decoders) from another compiler. What "
    "Wine adds on top is the rest of the profile: the kernel's share (the reads and writes, which go through "
    "Wine's ntdll to the Unix side) and msvcrt.dll (the C runtime's stdio, under the reads and the "
    "messages). kadex's own loop is the same code on both targets, and natively it is a fraction of a percent "
    "of the instructions (the host overhead above).")


def short_gap(key, extra, fastest, ratio):
    """Where a short file's time goes in kadex, from the parts measured."""
    parts = extra["short_parts"]
    st = parts["stats"]
    # The fastest runs: the machine's load only ever adds to a run, and
    # differences of a fraction of a millisecond drown in it otherwise.
    floor, host = st["floor"].spread[0], st["host"].spread[0]
    server = extra["served_by"][key]
    before = [p for p in native_plugins() if p < server and p in st]
    walked = {p: st[p].spread[0] - host for p in before}
    total = st[key].spread[0]
    rest = total - host - sum(walked.values())
    peer = extra["short"][key]["stats"][fastest.key].wall
    mine = extra["short"][key]["stats"]["kadex"].wall
    walk_text = ", ".join(f"{p} {v * 1000:.2f} ms" for p, v in walked.items()) or "none"
    # What the start-up and the walk account for of the gap between the two
    # tools' fastest runs, and what is left to the serving plugin itself.
    peer_fastest = extra["short"][key]["stats"][fastest.key].spread[0]
    gap = total - peer_fastest
    overhead = host - floor + sum(walked.values())
    fastest_runs = f"({ms(total)} ms against {ms(peer_fastest)} ms)"
    if gap <= 0:
        share = f" Between the fastest runs kadex is ahead {fastest_runs}: the miss is the median's only."
    elif gap <= overhead:
        share = (f" Between the fastest runs the gap is {gap * 1000:.2f} ms {fastest_runs}, and kadex's start-up "
                 f"and the walk come to {overhead * 1000:.2f} ms: a cheaper start-up and walk would close it alone.")
    else:
        left = gap - overhead
        share = (f" Between the fastest runs the gap is {gap * 1000:.2f} ms {fastest_runs}; kadex's start-up and "
                 f"the walk come to {overhead * 1000:.2f} ms of it, the other {left * 1000:.2f} ms is {server}'s "
                 f"own part beyond the peer's whole run past a process that does nothing ({rest * 1000:.2f} ms "
                 f"against {(peer_fastest - floor) * 1000:.2f} ms)")
        share += (": the start-up and the walk are nearly the whole gap." if left < 0.1 * gap else
                  ", so a cheaper start-up and walk alone would not close it.")
    return (f"kadex takes {ratio:.3f} of {fastest.label}'s time ({ms(mine)} ms against {ms(peer)} ms). Its "
            f"fastest run in the table of parts below took {ms(total)} ms: a process that does nothing "
            f"{ms(floor)} ms; kadex's own start-up "
            f"{(host - floor) * 1000:.2f} ms more (the dynamic loader binding the program to the C libraries, the "
            f"user's character-type locale read, and the cleanup guard's signal handlers set); loading and "
            f"unloading the plugins walked past before {server} claims the file: {walk_text}; {server}'s load, decoding and writing "
            f"{rest * 1000:.2f} ms. The walk itself is the program's definition (each library loaded in turn "
            f"until one claims the extension), and the decoding is the same library's as the peer's, so what "
            f"would close the gap is a cheaper load of each plugin in front (its files opened and mapped, its "
            f"pages touched by relocation, its dependencies loaded and unloaded again, at the cost listed above "
            f"each time it is walked past), or a faster decoder behind the same plugin.{share}")


def batch_gap(key, extra, fastest, ratio):
    b = extra["batch"][key]["stats"]
    return (f"kadex takes {rt(ratio)} of {fastest.label}'s time; in CPU {b['kadex'].cpu:.2f} s against "
            f"{b[fastest.key].cpu:.2f} s for all the files together. With every core busy the batch costs what "
            "each process costs, so the parts of a short file's time above are where it goes, file by file, and "
            "the same cuts would close it.")


# Per format: what would bring kadex as installed ahead of a faster peer on a
# long file, with the figures measured in the same run filled in.
def long_gap(ext, tools, peers, extra, fastest, ratio):
    stats = peers[ext]["stats"]
    why = OTHER_LIBRARY_GAPS.get((ext, fastest.key), "")
    if fastest.same_library:
        why = SAME_LIBRARY_GAPS.get(ext, why)
    if not why:
        why = unexplained_gap(stats["kadex"], stats[fastest.key], fastest.label)
    text = f"kadex takes {ratio:.2f} of {fastest.label}'s median time. {why}"
    alt = stats.get("only-30-ffmpeg.so")
    ref = extra["reference"].get(ext)
    if alt is not None:
        row = next((r for r in (ref or {}).get("rows", []) if r["tool"].key == "only-30-ffmpeg.so"), None)
        alt_ratio = alt.wall / stats[fastest.key].wall
        if row is None:
            same = ""
        elif row["identical"]:
            same = ", and its output is the reference's, sample for sample"
        else:
            steps = "step" if row["largest"] == 1 else "steps"
            same = f", and its output is at most {row['largest']} 16-bit {steps} from the reference's"
        text += (f" kadex with 30-ffmpeg alone, on libavcodec's decoder, takes {alt_ratio:.2f} of "
                 f"{fastest.label}'s time{same}. ")
        text += LONG_CLOSE.get(ext, "")
    others = [t for t in tools if t.kadex and t.key not in ("kadex", "only-30-ffmpeg.so")]
    if others:
        text += " For comparison, " + "; ".join(
            f"{t.label} ({t.note or t.library}) takes {stats[t.key].wall / stats[fastest.key].wall:.2f} of it"
            for t in others) + "."
    return text


# A long-file gap with no known cause: the runs' spreads and the CPU ratio,
# which tell a row slowed by other work on the machine from a slower kadex.
def unexplained_gap(kadex, peer, label):
    low, high = kadex.spread
    peer_low, peer_high = peer.spread
    text = (f"No cause of a gap is known for this format: kadex's runs took {low:.2f} to {high:.2f} s, "
            f"{label}'s {peer_low:.2f} to {peer_high:.2f} s, and in CPU time kadex takes "
            f"{kadex.cpu / peer.cpu:.2f} of {label}'s.")
    if high > 2 * low and peer_high > 2 * peer_low:
        text += (" Both spreads are over twice their fastest run: other work on the machine slowed this row, "
                 "and `--check` measures it again.")
    return text


LONG_CLOSE = {
    "flac": "Serving .flac first from the FFmpeg plugin would give up 06-flac's check of the stream's MD5 "
            "signature (libavcodec checks only each frame's CRC), which is why 06-flac stays first. 06-flac "
            "already decodes a long file on one thread per core, in runs of whole frames handed out and "
            "hashed in order; the signature is one chain through every byte, which no second thread can "
            "share, so a faster MD5 is what is left.",
    "ogg": "libavcodec's Vorbis is within the one-step rule, but an .ogg file may hold Opus too, which libavcodec "
           "decodes with its own Opus decoder, far from libopus (see the reference table), and kadex never falls "
           "back to a second plugin: the FFmpeg plugin could serve .ogg first only once it decodes Opus with "
           "libopus (FFmpeg's libopus decoder, on the same static libopus), and then from a name before "
           "07-ogg's.",
    "opus": "libavcodec's own Opus decoder is far from libopus's output, so it may not serve Opus; libopus "
            "itself is the time (the profile), and decoding ahead on a second thread in 07-ogg, so that the "
            "host's writes overlap the decoding, is what is left.",
}


def heap_text(profile):
    """One heaptrack profile as a sentence: the peak heap and its largest
    consumers at that peak."""
    mb = lambda b: f"{b / 1e6:.2f} MB"
    parts = [f"{mb(size)} from {who}" + (f" in {caller}" if caller else "") + (f" ({at})" if at else "")
             + (f", {calls} calls" if calls > 1 else "")
             for size, calls, who, caller, at in profile["consumers"] if size >= 0.1e6]
    peak = mb(profile["peak"]) if profile["peak"] else "?"
    return f"peak heap {peak} ({profile['length']} minutes): " + "; ".join(parts)


# What the heap profiles show, per format, where a library keeps what grows
# or what is large.
MEMORY_CAUSES = {
    "m4a": "In an .m4a file the growth is the container's, not the decoder's: libavformat's MP4 demuxer builds, at "
           "open, an index entry of 24 bytes for every frame from the file's sample table (`mov_build_index`; AAC "
           "has 1024 samples a frame, 43 frames a second at 44.1 kHz), then, to apply the edit list the encoder "
           "writes (its priming samples), builds a second index from the first (`mov_fix_index`, growing it one "
           "entry at a time) and frees the first, so both, and the table's sample sizes, are held at once at "
           "open; the second stays to the end, since the demuxer reads every packet through it. The heap "
           "profiles: {heap}. No option of the demuxer leaves the index out; turning its edit-list handling "
           "off (`advanced_editlist`) spares the copy but keeps the first index, so the peak still grows, and it "
           "handles a file of several edits, or an edit that skips samples of a codec other than AAC, "
           "differently, changing its samples: what would make it flat is a demuxer that reads the sample table piece by piece as it "
           "goes. ffmpeg holds the same index.",
    "mid": "The library renders a MIDI file from a bank of sampled instruments, which it loads whole at open "
           "(`fluid_synth_sfload`: the samples and the instruments' zones; Debian's GM bank is a file of {bank} "
           "KiB), and the library's dependencies (some sixty shared libraries, audio drivers among them) add "
           "their pages to the resident size: that part is the same at every length. What grows is the "
           "player's: on its first tick (inside the first `fluid_synth_write_float`) it parses the whole file "
           "into a list of events, a few dozen bytes each, and keeps them to the end; and the file is held "
           "twice at open, the plugin's copy and the player's. The heap profiles: {heap}. `fluidsynth -F` "
           "holds the same bank and events. A player that parsed the events as it plays them would make the "
           "growth flat; the bank's part stays, short of a smaller bank.",
}
_CAUSE_OF = {"aac": "m4a", "alac": "m4a", "mid": "mid"}


def memory_gap(rows, names, heap=None):
    """rows: (tool or plugin, format key, peak KiB short, long, spread KiB);
    heap: {(plugin, key): heaptrack profile}, for the causes."""
    heap = heap or {}
    over = [r for r in rows if max(r[2], r[3]) >= 10 * 1024 or r[3] - r[2] > max(256, r[4])]
    listed = "; ".join(f"{p} on {names.get(k, k)}: {a} to {b} KiB" + (f" (runs of one file spread over {sp} KiB)"
                                                                      if sp else "")
                       for p, k, a, b, sp in over)
    text = f"{listed}."
    if any(k not in _CAUSE_OF and b - a > 256 for _, k, a, b, _ in over):
        text += (" Outside an .m4a file the plugins keep no table that grows with the input; what is left is "
                 "the frames that a decoder on threads holds in flight, whose number at the peak varies with "
                 "the threads' timing from run to run (see the spread); more runs per length would tell such a "
                 "growth from noise.")
    for cause in dict.fromkeys(_CAUSE_OF[k] for _, k, _, _, _ in over if k in _CAUSE_OF):
        profiles = [f"{plugin} on {names.get(k, k)}, {heap_text(v)}" for (plugin, k), v in sorted(heap.items())
                    if _CAUSE_OF.get(k) == cause]
        text += " " + MEMORY_CAUSES[cause].format(heap="; ".join(profiles) or "not taken (no heaptrack)",
                                                  bank=bank_kib())
    return text


def bank_kib():
    from .music import BANK
    try:
        return os.path.getsize(os.path.realpath(BANK)) // 1024
    except OSError:
        return "?"
