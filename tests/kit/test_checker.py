"""kadex-plugin-check against a plugin that breaks one rule at a time, and
against every plugin that ships with kadex."""
import re
import shutil

import pytest

import chip_music
import midi_files
from audio import read_wav
from harness import run_tool
from modules import make_mod

# The fixture's stream misbehaves as the first word of its input says.
#   mode: (the rule's tag in kadex_plugin.h, words that the one breach's report must hold)
STREAM_BREACHES = {
    "zero-channels": ("R5", "Open set Channels to 0"),
    "zero-rate": ("R5", "Open set SampleRate to 0"),
    "odd-bits": ("R6", "Open set Bits to 12"),
    "null-summary": ("R3", "GetSummary returned a null string"),
    "buffer-changes-in-decode": ("R8", "Decode call 2 changed BufferBytes from 2048 to 1024"),
    # The last call before Close is still bound by the rule.
    "buffer-zeroed-in-last-decode": ("R8", "Decode call 4 changed BufferBytes from 2048 to 0"),
    "bits-change": ("R7", "Decode call 2 changed Bits from 16 to 24"),
    "write-past-buffer": ("R9", "Decode call 1 wrote past the end of the 2048-byte host buffer"),
    "endless": ("R12", "The end flag was still 0 after 10000000 Decode calls"),
    "float-out-of-range": ("R11", "Decode call 1 delivered float samples outside -1.0 to 1.0 (the first is 1.5)"),
    "float-nan": ("R11", "Decode call 1 delivered float samples outside -1.0 to 1.0 (the first is nan)"),
    "partial-frame": ("R10", "Decode call 1 delivered 1023 bytes, not a whole number of 4-byte frames"),
    "prints-to-stdout": ("R13", "The plugin wrote 17 bytes to standard output, beginning \"decoding block 1\""),
    "prints-to-stderr": ("R13", "The plugin wrote 20 bytes to standard error, beginning \"warning: odd header\""),
}

# The two ways a plugin reports a fault in mid-stream, which kadex turns
# into a failed conversion: no breach, but a status of their own.
#   mode: words of the report
STREAM_FAULTS = {
    "count-over-buffer": "Decode call 1 reported a fault in mid-stream: it returned 2052, more than the host "
                         "buffer's 2048 bytes",
    "null-block": "Decode call 1 reported a fault in mid-stream: DataPointer null, DataBytes 1024",
}

# Builds of the fixture that break a rule before any stream is opened.
#   build: (the rule's tag, words of the one breach's report)
LOAD_BREACHES = {
    "broken_wrong_export": ("R1", "does not export \"ZorvikModules\" under that plain name"),
    "broken_entry_fails": ("R2", "ZorvikModules returned 0"),
    "broken_null_slot": ("R2", "ZorvikModules left the Decode slot null"),
    "broken_unfilled_slot": ("R2", "ZorvikModules did not fill in the Close slot"),
    "broken_null_extensions": ("R3", "GetExtensions returned a null string"),
    "broken_no_dot": ("R4", "The extension list holds no dot"),
}


def assert_one_breach(c, rule, words):
    """The report holds one breach, of the rule tagged `rule`, in these words."""
    assert len(c.breaches()) == 1, c.out
    assert words in c.breaches()[0], c.out
    assert c.breaches()[0].endswith(f" (Rule {rule} in kadex_plugin.h)"), c.out


def test_the_cases_cover_every_rule_the_header_tags(build):
    """Each tag the checker is seen to cite above is one the header states a
    rule under, and every rule the header states has a case here."""
    header = (build.target.source_dir / "include" / "kadex" / "kadex_plugin.h").read_text()
    stated = set(re.findall(r"\bRule (R\d+):", header))
    cited = {rule for rule, _ in [*STREAM_BREACHES.values(), *LOAD_BREACHES.values()]}
    assert stated == cited
    # The index at the top lists each tag once.
    assert sorted(re.findall(r"^ \*     (R\d+) ", header, re.M), key=lambda t: int(t[1:])) == \
        sorted(stated, key=lambda t: int(t[1:]))


def mode_file(tmp_path, mode):
    path = tmp_path / f"{mode}.broken"
    path.write_text(mode + "\n")
    return path


@pytest.mark.parametrize("mode", STREAM_BREACHES)
def test_each_stream_breach_is_reported_alone(build, tmp_path, mode):
    c = build.check(build.fixture("broken"), mode_file(tmp_path, mode))
    assert c.status == 1, c.out + c.err
    assert_one_breach(c, *STREAM_BREACHES[mode])
    assert c.out.rstrip().endswith("1 breach found."), c.out
    # The checker drives the stream to its end and closes it even so.
    assert "Close called once." in c.out, c.out


@pytest.mark.parametrize("mode", STREAM_FAULTS)
def test_fault_report_is_no_breach_but_has_its_own_status(build, tmp_path, mode):
    c = build.check(build.fixture("broken"), mode_file(tmp_path, mode))
    assert c.status == 4, c.out + c.err
    assert c.breaches() == [], c.out
    assert STREAM_FAULTS[mode] in c.out, c.out
    # As kadex does: no Decode after the fault, then Close.
    assert "in 1 Decode calls; Close called once." in c.out, c.out
    assert c.out.rstrip().endswith("No breach found; the plugin reported a fault."), c.out


@pytest.mark.parametrize("variant", LOAD_BREACHES)
def test_each_load_breach_is_reported_alone(build, tmp_path, variant):
    c = build.check(build.fixture(variant), mode_file(tmp_path, "good"))
    assert c.status == 1, c.out + c.err
    assert_one_breach(c, *LOAD_BREACHES[variant])


def test_decorated_windows_export_is_named_with_the_cure(build, tmp_path):
    c = build.check(build.fixture("broken_wrong_export"), mode_file(tmp_path, "good"))
    # Only 32-bit Windows decorates a stdcall name (with the bytes of its
    # arguments: one pointer).
    if build.windows and build.target.pointer_bytes == 4:
        assert "\"ZorvikModules@4\"" in c.out and "--kill-at" in c.out, c.out
    else:
        assert "--kill-at" not in c.out, c.out


@pytest.mark.parametrize("mode,want_float,mode_line", [
    ("good", False, "host buffer of 2048 bytes"),
    ("good-blocks", False, "plugin blocks"),
    ("good-float", True, "Bits -32"),
])
def test_conforming_streams_pass(build, tmp_path, mode, want_float, mode_line):
    c = build.check(build.fixture("broken"), mode_file(tmp_path, mode), want_float=want_float)
    assert c.status == 0, c.out + c.err
    assert c.breaches() == []
    assert mode_line in c.out and "No breach found." in c.out, c.out


def test_close_may_change_buffer_bytes_as_kadex_reads_it_no_more(build, kx, tmp_path):
    """Rule R8 binds BufferBytes through the last Decode only (the breaches
    in and after the last Decode are in STREAM_BREACHES): kadex reads it
    once, after Open, and nothing of the record after Close. A plugin that
    zeroes it in Close passes, and kadex writes its stream as the checker
    copies it, the same bytes as a conforming stream's."""
    folder = kx.root
    shutil.copy2(build.fixture("broken"), kx.plugin_dir)
    src = mode_file(folder, "buffer-zeroed-in-close")
    c = build.check(build.fixture("broken"), src, wav=tmp_path / "checked.wav")
    assert c.status == 0, c.out + c.err
    assert c.breaches() == [] and c.out.rstrip().endswith("No breach found."), c.out
    good = build.check(build.fixture("broken"), mode_file(tmp_path, "good"), wav=tmp_path / "good.wav")
    assert good.status == 0, good.out
    assert (tmp_path / "checked.wav").read_bytes() == (tmp_path / "good.wav").read_bytes()

    status, err = build.run_kadex(src.name, "out.wav", cwd=folder, program=kx.exe)
    assert status == 0, err
    assert (folder / "out.wav").read_bytes() == (tmp_path / "checked.wav").read_bytes()


def test_refusal_is_no_breach_but_has_its_own_status(build, tmp_path):
    c = build.check(build.fixture("broken"), mode_file(tmp_path, "refuse"))
    assert c.status == 3, c.out + c.err
    assert "Open returned 0" in c.out and c.breaches() == []
    # Nothing after a refused Open: no summary, no Decode, no Close.
    assert "Summary:" not in c.out and "Decode" not in c.out and "Close" not in c.out


def test_wav_copy_holds_the_blocks_as_delivered(build, tmp_path):
    out = tmp_path / "copy.wav"
    c = build.check(build.fixture("broken"), mode_file(tmp_path, "good-blocks"), wav=out)
    assert c.status == 0, c.out
    wav = read_wav(out)
    assert (wav.format_tag, wav.channels, wav.rate, wav.bits, wav.block_align) == (1, 2, 8000, 16, 4)
    # Four blocks of the fixture's byte pattern (byte i of each block is i * 7).
    block = bytes((i * 7) & 0xFF for i in range(1024))
    assert wav.data == block * 4


@pytest.mark.parametrize("args", [[], ["only-one"], ["a", "b", "c"], ["--bogus", "a", "b"], ["--wav"]],
                         ids=["none", "one", "three", "unknown-option", "wav-without-file"])
def test_usage_errors_exit_2(build, args):
    r = build.run(build.checker, *args)
    assert r.status == 2
    assert b"usage: kadex-plugin-check" in r.stderr
    assert r.stdout == b""


def test_unloadable_plugin_exits_2(build, tmp_path):
    not_a_library = tmp_path / ("text" + build.library_suffix)
    not_a_library.write_text("not a library\n")
    for plugin in (not_a_library, tmp_path / ("missing" + build.library_suffix)):
        c = build.check(plugin, mode_file(tmp_path, "good"))
        assert c.status == 2, c.out + c.err
        assert "can't load" in c.err


def bundled_plugins(build):
    names = ["05-mpg123", "06-flac", "07-ogg", "08-wavpack"] + (["20-vorbis", "25-openmpt", "30-ffmpeg"] if build.windows
                                                  else ["09-gme", "10-sndfile", "20-vorbis", "25-openmpt", "26-fluidsynth",
                                                        "30-ffmpeg"])
    return [build.bundled(n) for n in names]


@pytest.mark.parametrize("want_float", [False, True], ids=["int", "float"])
def test_every_bundled_plugin_passes_on_the_bundled_sample(build, tmp_path, want_float):
    sample = build.target.source_dir / "samples" / "arpeggio.ogg"
    assert sample.is_file()
    plugins = bundled_plugins(build)
    assert all(p.is_file() for p in plugins), plugins
    assert sorted(build.plugin_dir.glob("*" + build.library_suffix)) == sorted(plugins)
    for plugin in plugins:
        source = sample
        # The MPEG audio, FLAC and WavPack plugins take the sample as MP3,
        # FLAC and WavPack.
        if plugin.name.startswith(("05-mpg123", "06-flac", "08-wavpack")):
            run_tool("sox", sample, tmp_path / "arpeggio.wav")
        if plugin.name.startswith("05-mpg123"):
            source = tmp_path / "arpeggio.mp3"
            run_tool("lame", "--quiet", tmp_path / "arpeggio.wav", source)
        if plugin.name.startswith("06-flac"):
            source = tmp_path / "arpeggio.flac"
            run_tool("flac", "-s", "-f", "-o", source, tmp_path / "arpeggio.wav")
        if plugin.name.startswith("08-wavpack"):
            source = tmp_path / "arpeggio.wv"
            run_tool("wavpack", "-q", "-y", tmp_path / "arpeggio.wav", "-o", source)
        # The libsndfile plugin serves a few formats of its own: PAF.
        if plugin.name.startswith("10-sndfile"):
            source = tmp_path / "arpeggio.paf"
            run_tool("sox", sample, "-b", "16", source)
        # The console music plugin plays no recording: a VGM of its own.
        if plugin.name.startswith("09-gme"):
            source = tmp_path / "tune.vgm"
            source.write_bytes(chip_music.vgm())
        # The module plugin plays modules alone: a tune made for it.
        if plugin.name.startswith("25-openmpt"):
            source = tmp_path / "tune.mod"
            make_mod(source)
        # The MIDI plugin plays MIDI files alone: a song written for it.
        if plugin.name.startswith("26-fluidsynth"):
            source = tmp_path / "song.mid"
            source.write_bytes(midi_files.song("format 1"))
        c = build.check(plugin, source, want_float=want_float)
        assert c.status == 0, c.out + c.err
        assert "No breach found." in c.out
        assert ("Bits -32" if want_float else "Bits 16") in c.out
