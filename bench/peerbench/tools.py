"""The tools of each format (kadex's rows and the peers), the reference
decoders, and the cases the sections measure."""
import dataclasses

from . import music
from .common import RUN
from .inputs import BATCH_FORMATS, input_name
from .layout import chosen_plugin, plugin_messages


@dataclasses.dataclass
class Tool:
    key: str
    label: str
    library: str          # what decodes the format
    argv: object          # (input, output) -> argv, paths relative to build/bench-run
    kadex: bool = False   # one of kadex's own rows
    same_library: bool = False  # a peer on kadex's decoding library
    note: str = ""
    short: str = ""       # the label in the plot, when the row's is too long
    folder: str = ""      # kadex's rows: the folder of the kadex that runs

    @property
    def plot_label(self):
        return self.short or self.label


def kadex_tool(folder="kadex", label="kadex", library="", note="", short=""):
    """One of kadex's rows; an empty library is filled in from the summary
    of the plugin that serves the format (plugin_library)."""
    return Tool(folder.replace("/", "-"), label, library, lambda i, o: [f"{folder}/kadex", i, o], kadex=True,
                note=note, short=short, folder=folder)


def ffmpeg_plugin_tool(note):
    """kadex with the FFmpeg plugin alone: libavcodec's decoder behind kadex,
    for the formats that another plugin serves first."""
    return kadex_tool("only/30-ffmpeg.so", "kadex, 30-ffmpeg only", "libavcodec 5.1", note=note,
                      short="kadex 30-ffmpeg")


FORMATS = [
    ("flac", "FLAC", [
        kadex_tool(),
        Tool("flac", "flac -d", "libFLAC 1.4", lambda i, o: ["flac", "-d", "-f", "-o", o, i], same_library=True,
             note="also checks the decoded audio against the file's MD5 signature"),
        Tool("sox", "sox", "libFLAC 1.4 (through libsox)", lambda i, o: ["sox", i, o], same_library=True),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own FLAC decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="its own decoder, frame-threaded, and a muxer thread"),
        ffmpeg_plugin_tool("libavcodec's FLAC decoder, as ffmpeg uses it"),
    ]),
    ("ogg", "Ogg Vorbis", [
        kadex_tool(),
        kadex_tool("kadex-stb", "kadex, 20-vorbis only", "stb_vorbis (Debian's, corrected copy)",
                   note="the Windows plugin, and the Linux fallback", short="kadex 20-vorbis"),
        Tool("oggdec", "oggdec", "libvorbisfile 1.3", lambda i, o: ["oggdec", "-o", o, i]),
        Tool("sox", "sox", "libvorbisfile 1.3 (through libsox)", lambda i, o: ["sox", i, o]),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own Vorbis decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             same_library=True, note="float output converted to 16 bits by libswresample, no dither"),
        Tool("ffmpeg-libvorbis", "ffmpeg -c:a libvorbis", "libvorbis 1.3 (through libavcodec)",
             lambda i, o: ["ffmpeg", "-c:a", "libvorbis", "-i", i, "-f", "wav", o], short="ffmpeg libvorbis"),
        ffmpeg_plugin_tool("libavcodec's Vorbis decoder, as ffmpeg uses it"),
    ]),
    ("opus", "Ogg Opus", [
        kadex_tool(note="48 kHz, the rate libopus decodes at"),
        Tool("opusdec-48k", "opusdec --rate 48000 --no-dither", "libopus 1.3 (through libopusfile)",
             lambda i, o: ["opusdec", "--rate", "48000", "--no-dither", i, o], same_library=True,
             note="the same work as kadex: 48 kHz, no dither", short="opusdec 48 kHz"),
        Tool("opusdec", "opusdec", "libopus 1.3 (through libopusfile)", lambda i, o: ["opusdec", i, o],
             note="more work: resamples to the original 44.1 kHz and dithers to 16 bits"),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own Opus decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="48 kHz, float converted to 16 bits by libswresample, no dither"),
        Tool("ffmpeg-libopus", "ffmpeg -c:a libopus", "libopus 1.3 (through libavcodec)",
             lambda i, o: ["ffmpeg", "-c:a", "libopus", "-i", i, "-f", "wav", o], same_library=True,
             note="48 kHz", short="ffmpeg libopus"),
        ffmpeg_plugin_tool("libavcodec's Opus decoder, as ffmpeg uses it"),
    ]),
    ("mp3", "MP3", [
        kadex_tool(library="libmpg123 1.31", note="05-mpg123.so: libmpg123's 16-bit synthesis, as mpg123 -w"),
        Tool("mpg123", "mpg123 -w", "libmpg123 1.31", lambda i, o: ["mpg123", "-w", o, i], same_library=True,
             note="libmpg123's 16-bit synthesis, straight to integers"),
        Tool("sox", "sox", "libmad 0.15 (through libsox)", lambda i, o: ["sox", i, o],
             note="keeps the encoder's delay and padding (no gapless trim)"),
        Tool("ffmpeg", "ffmpeg", "libavcodec's own MP3 decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="float output converted to 16 bits by libswresample, no dither"),
        ffmpeg_plugin_tool("libavcodec's MP3 decoder, as ffmpeg uses it"),
    ]),
    ("wv", "WavPack", [
        kadex_tool(note="08-wavpack.so; reads a hybrid file's correction file too"),
        Tool("wvunpack", "wvunpack -q -y", "libwavpack 5.6", lambda i, o: ["wvunpack", "-q", "-y", i, "-o", o],
             same_library=True),
        Tool("ffmpeg", "ffmpeg", "libavcodec's WavPack decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             note="its own decoder, frame-threaded"),
        ffmpeg_plugin_tool("libavcodec's WavPack decoder, as ffmpeg uses it"),
    ]),
    *[(key, name, [
        kadex_tool(),
        Tool("ffmpeg", "ffmpeg", f"libavcodec's {codec} decoder", lambda i, o: ["ffmpeg", "-i", i, "-f", "wav", o],
             same_library=True, note=note),
    ]) for key, name, codec, note in (
        ("aac", "AAC in .m4a", "AAC", "float output converted to 16 bits by libswresample, no dither"),
        ("alac", "ALAC in .m4a", "ALAC", ""),
        ("wma", "WMA", "WMA v2", "float output converted to 16 bits by libswresample, no dither"),
        ("ac3", "AC-3", "AC-3", "float output converted to 16 bits by libswresample, no dither"),
    )],
    # The plugins that render music rather than decode it, against the
    # renderers on the same libraries, at the settings their tests compare.
    ("mod", "Tracker module (.mod)", [
        kadex_tool(note="48 kHz stereo, played once"),
        Tool("openmpt123", "openmpt123", "libopenmpt 0.6", music.openmpt123_argv, same_library=True,
             note="the plugin's settings: 48 kHz stereo, played once, 8-tap filter, no dither; written by its "
                  "--batch file output, which differs from the plugin's samples by one step in a few places"),
        Tool("ffmpeg", "ffmpeg -f libopenmpt", "libopenmpt 0.6 (through libavformat)",
             lambda i, o: ["ffmpeg", "-f", "libopenmpt", "-i", i, "-f", "wav", o], same_library=True,
             note="48 kHz stereo, the library's float output converted to 16 bits by libswresample",
             short="ffmpeg libopenmpt"),
    ]),
    *[(key, name, [
        kadex_tool(note="track 1, 44.1 kHz stereo"),
        Tool("ffmpeg", "ffmpeg -f libgme", "game-music-emu 0.6 (through libavformat)",
             lambda i, o: ["ffmpeg", "-f", "libgme", "-i", i, "-f", "wav", o], same_library=True,
             note="track 1, 44.1 kHz stereo; the tune ends itself, so both render the same length",
             short="ffmpeg libgme"),
    ]) for key, name in (("vgm", "VGM"), ("vgz", "VGM, gzip'd (.vgz)"))],
    ("mid", "MIDI", [
        kadex_tool(note="44.1 kHz, Debian's GM bank; ends when the last voice has died away"),
        Tool("fluidsynth", "fluidsynth -F", "libfluidsynth 2.3", music.fluidsynth_argv, same_library=True,
             note="the same bank and rate; its player runs 2 s on after the last voice"),
    ]),
]
# WavPack's own decoding tool, beside ffmpeg.
next(tools for key, _, tools in FORMATS if key == "wv").append(
    Tool("wvunpack", "wvunpack", "libwavpack 5.6", lambda i, o: ["wvunpack", "-q", "-y", i, "-o", o],
         note="WavPack's own decoder"))

def plugin_library(summary, plugin):
    """What a plugin decodes with, from the summary it gives of itself
    ("... on LIBRARIES: what it writes", or "NAME (LIBRARY): ..."); the
    plugin's name when it gives none."""
    if not summary:
        return plugin
    head = summary.split(": ", 1)[0]
    return head.split(" on ", 1)[1] if " on " in head else head


# The reference decoder of each format: kadex's output is compared with its
# output, sample by sample.
REFERENCES = {"flac": "flac", "ogg": "oggdec", "opus": "opusdec-48k", "mp3": "mpg123",
              "aac": "ffmpeg", "alac": "ffmpeg", "wv": "wvunpack", "wma": "ffmpeg", "ac3": "ffmpeg"}
# Lossless formats, whose output must match the reference's exactly.
LOSSLESS = {"flac", "alac", "wv"}

# Besides kadex as installed: the decoders that could serve a format first
# if their output is the reference's.
CANDIDATES = ("kadex", "kadex-stb", "only-30-ffmpeg.so", "ffmpeg")

# (kadex folder, plugin file, format): keep_served() puts kadex as
# installed on each of the four first formats here, with the plugin that
# serves it.
OVERHEAD_CASES = [
    ("kadex-stb", "20-vorbis.so", "ogg"),
]


def keep_served(short_minutes):
    """Leaves out of FORMATS the formats that no bundled plugin of this
    build serves, and kadex's one-plugin rows whose plugin it lacks; fills
    in what decodes each format for kadex as installed, and puts kadex as
    installed on the first formats into OVERHEAD_CASES. Gives the plugin
    that serves each format ({key: plugin or None}) and the names of the
    formats left out."""
    messages = {key: plugin_messages("kadex", f"in/{input_name(short_minutes, key)}") for key, _, _ in FORMATS}
    served_by = {key: plugin for key, (plugin, _) in messages.items()}
    libraries = {key: plugin_library(summary, plugin) for key, (plugin, summary) in messages.items()}
    unserved = [name for key, name, _ in FORMATS if served_by[key] is None]
    # kadex's one-plugin rows whose plugin this build lacks go too.
    FORMATS[:] = [(key, name, [t for t in tools if not t.kadex or any((RUN / t.folder / "plugin").glob("*"))])
                  for key, name, tools in FORMATS if served_by[key] is not None]
    for key, _, tools in FORMATS:
        for t in tools:
            if t.key == "kadex" and not t.library:
                t.library = libraries[key]
    OVERHEAD_CASES[:0] = [("kadex", served_by[key], key) for key in BATCH_FORMATS if served_by.get(key)]
    return served_by, unserved


def short_tools(key):
    """kadex as installed and every peer of a format; the one-plugin kadex
    rows are left to the long files."""
    return [t for t in dict((f[0], f[2]) for f in FORMATS)[key] if t.key == "kadex" or not t.kadex]


def plugin_formats(folder_of, plugins, minutes):
    """{plugin: [format keys it converts]}, tried on the short signal with the
    plugin alone in its folder."""
    served = {}
    for p in plugins:
        served[p] = [key for key, _, _ in FORMATS
                     if chosen_plugin(folder_of(p), f"in/{input_name(minutes, key)}") is not None]
    return served
