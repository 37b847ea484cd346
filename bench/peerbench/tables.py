"""How figures are shown in the report's tables, and the verdict on a goal."""
import re


def fmt_s(x):
    return f"{x:.3f}"


def cmd(argv):
    return " ".join(a if re.fullmatch(r"[\w./:=+-]+", a) else f"'{a}'" for a in argv)


def pct(x):
    return f"{x * 100:+.1f}%"


def ms(x):
    return f"{x * 1000:.2f}"


def fastest_peer(stats, tools):
    peers = [t for t in tools if not t.kadex]
    return min(peers, key=lambda t: stats[t.key].wall)


def rt(ratio):
    """A ratio, with a third decimal where two would round it to 1.00."""
    return f"{ratio:.3f}" if 0.995 <= ratio < 1.005 else f"{ratio:.2f}"


def judge(ratio, best_ratio, ir_ratio=None):
    if ratio <= 1.0:
        return "yes"
    if best_ratio <= 1.0 and (ir_ratio is None or ir_ratio <= 1.0):
        return "**no** by the median; met by the fastest runs" + (" and the instruction count" if ir_ratio else "")
    return "**no**"
