"""The packaged kadex works out of the box: unpacked anywhere, it converts
the bundled sample with the bundled plugin and lists its plugins."""
import os
import shutil
import subprocess
import zipfile
from pathlib import Path

SAMPLE = Path(__file__).resolve().parents[2] / "samples" / "arpeggio.ogg"


def test_unpacked_zip_converts_the_sample(build, tmp_path):
    subprocess.run(["cpack", "-G", "ZIP", "--config", str(build.root / "CPackConfig.cmake"), "-B", str(tmp_path)],
                   check=True, capture_output=True)
    (archive,) = tmp_path.glob("kadex-*.zip")
    with zipfile.ZipFile(archive) as z:
        z.extractall(tmp_path)
    (top,) = [p for p in tmp_path.iterdir() if p.is_dir() and p.name.startswith("kadex-")]
    plugins = sorted(p.name for p in (top / "plugin").iterdir())
    assert plugins == (["20-vorbis.dll", "30-ffmpeg.dll"] if build.is_windows
                       else ["05-mpg123.so", "10-sndfile.so", "20-vorbis.so", "30-ffmpeg.so"])
    assert (top / "README.md").exists() and (top / "include" / "kadex_plugin.h").exists()

    shutil.copy(SAMPLE, top / "sample.ogg")
    exe = top / build.executable.name
    if not build.is_windows:
        exe.chmod(0o755)  # zip keeps no mode bits through Python's extractall
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    env.update(build.wine_env)
    env["LC_ALL"] = "ja_JP.UTF-8" if build.is_windows else "C.UTF-8"
    encoding = "cp932" if build.is_windows else "utf-8"

    def run(*args):
        with open(tmp_path / "err", "wb") as err:
            status = subprocess.run(build.wine_command + [str(exe), *args], cwd=top, env=env, stderr=err,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120).returncode
        return status, (tmp_path / "err").read_bytes().decode(encoding).replace("\r\n", "\n")

    status, listing = run()
    assert status == 1
    assert "プラグイン>対応拡張子\n[1]" + plugins[0] + ">" in listing

    status, report = run("sample.ogg")
    assert status == 0, report
    # The first plugin natively serves MPEG audio alone; libsndfile's comes next.
    ogg_plugin = plugins[0] if build.is_windows else "10-sndfile.so"
    assert report.startswith("適合プラグイン>" + ogg_plugin + "\n")
    assert "出力フォーマット=44100hz, 2ch, 16 bit\n" in report and report.endswith("\nおわり\n")
    wav = (top / "sample.ogg.wav").read_bytes()
    assert wav[:4] == b"RIFF" and wav[8:16] == b"WAVEfmt " and wav[36:40] == b"data"
    data_size = int.from_bytes(wav[40:44], "little")
    assert data_size == len(wav) - 44 and data_size > 44100 * 4 * 3, "about 3.5 s of 16-bit stereo"
