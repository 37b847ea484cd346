"""docs/benchmarks.png: each tool's throughput on the long signal."""
import pathlib
import tempfile

from . import music
from .common import check_call
from .tools import FORMATS


def make_plot(peers, minutes, png):
    """Throughput (how many times faster than real time) per tool, grouped by
    format, kadex's rows in their own colour. The music the rendering
    plugins play is left to the tables: it is not the signal, and one
    rendering of it runs thousands of times faster than real time, which
    would flatten every other bar."""
    rows = []
    for ext, name, tools in FORMATS:
        if ext in music.KEYS:
            continue
        for t in tools:
            speed = minutes * 60 / peers[ext]["stats"][t.key].wall
            rows.append((f"{name}: {t.plot_label}", speed, 1 if t.kadex else (2 if t.same_library else 3)))
        rows.append(("", float("nan"), 0))
    rows.pop()
    with tempfile.TemporaryDirectory() as tmp:
        data = pathlib.Path(tmp) / "throughput.dat"
        with open(data, "w") as f:
            for i, (label, speed, colour) in enumerate(rows):
                f.write(f'{i} "{label}" {"NaN" if speed != speed else f"{speed:.1f}"} {colour}\n')
        script = pathlib.Path(tmp) / "plot.gp"
        script.write_text(f"""
set terminal pngcairo size 1400,760 font "DejaVu Sans,11"
set output "{png}"
set title "Decoding a {minutes}-minute stereo 44.1 kHz signal to a 16-bit WAV file: times faster than real time (median wall time)"
set style fill solid 0.85 border -1
set boxwidth 0.75
set grid ytics
set yrange [0:*]
set ylabel "times real time (higher is faster)"
set xtics rotate by -40 left nomirror
set bmargin 10
set rmargin 8
set tmargin 5
set key outside top center horizontal
set linetype 1 lc rgb "#1f6fb4"
set linetype 2 lc rgb "#e08a1e"
set linetype 3 lc rgb "#9a9a9a"
plot "{data}" using 1:($4==1?$3:NaN):xtic(2) with boxes lt 1 title "kadex", \\
     "" using 1:($4==2?$3:NaN) with boxes lt 2 title "peer on the same decoding library as kadex", \\
     "" using 1:($4==3?$3:NaN) with boxes lt 3 title "peer on another decoder, or doing other work", \\
     "" using 1:3:(sprintf("%.0f", $3)) with labels offset 0,0.7 notitle
""")
        check_call(["gnuplot", str(script)])
