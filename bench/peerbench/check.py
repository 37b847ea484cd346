"""The report's published ratios, saved beside it, and `--check`, which
measures them again and names every one that no longer holds."""
import json

from .common import RUN, log
from .inputs import SHORT_FORMATS
from .machine import BusyLoad, load_average, wait_for_idle
from .measure import alternate, measure, ratio_interval, steady_against
from .tables import fastest_peer
from .tools import FORMATS

# A ratio measured again may move by this much before --check fails it.
TOLERANCE = 0.10


def row(goal, load, argv, outputs, stats, peer, runs, cap):
    """argv and outputs: kadex's and the peer's command, and the file each
    writes; stats: the rounds measured."""
    ratio, low, high = ratio_interval(stats, "kadex", peer)
    return {"goal": goal, "load": load, "kadex": argv["kadex"], "peer": argv[peer], "outputs": outputs,
            "ratio": ratio, "interval": [low, high], "runs": runs, "cap": cap,
            "rounds": len(stats["kadex"].samples)}


def short_rows(short, runs, cap):
    rows = []
    for key in SHORT_FORMATS:
        if key not in short:
            continue
        st, tools = short[key]["stats"], short[key]["tools"]
        peer = fastest_peer(st, tools)
        argv = {t.key: t.argv(short[key]["source"], short[key]["outputs"][t.key]) for t in tools}
        outputs = [short[key]["outputs"][k] for k in ("kadex", peer.key)]
        rows.append(row(f"1-second {key}, kadex / {peer.label}", "as found", argv, outputs, st, peer.key, runs, cap))
    return rows


def long_rows(peers, load, runs, cap):
    rows = []
    for ext, name, tools in FORMATS:
        data = peers[ext]
        peer = fastest_peer(data["stats"], tools)
        argv = {t.key: t.argv(data["source"], data["outputs"][t.key]) for t in tools}
        outputs = [data["outputs"][k] for k in ("kadex", peer.key)]
        rows.append(row(f"{name}, kadex / {peer.label}, {load}", load, argv, outputs, data["stats"], peer.key, runs,
                        cap))
    return rows


def save(path, rows, command):
    path.write_text(json.dumps({"command": command, "tolerance": TOLERANCE, "rows": rows}, indent=1) + "\n")


def measure_row(r):
    """The row's two commands again, alternating, by the same rule as the
    published ratio: as many rounds, and more until steady, up to its cap
    (a row saved before the rule: as many rounds as it had). Each output
    is removed after its run. Gives the ratio, its interval and the rounds."""
    argvs = {"kadex": r["kadex"], "peer": r["peer"]}
    outputs = dict(zip(argvs, r["outputs"]))
    stats = alternate({k: (lambda a=a: measure(a)) for k, a in argvs.items()}, r["runs"],
                      after_each=lambda k: (RUN / outputs[k]).unlink(missing_ok=True),
                      steady=steady_against(lambda st: "peer"), cap=r.get("cap", r["runs"]))
    return (*ratio_interval(stats, "kadex", "peer"), len(stats["kadex"].samples))


def check(path, idle_wait):
    """Every saved ratio measured again under the load it was published for:
    "idle" rows after waiting (bounded) for an idle machine, "loaded" rows
    under the same busy loops, the others as the machine is. Gives the rows
    off by more than TOLERANCE."""
    saved = json.loads(path.read_text())
    results = []
    idle = None
    for r in saved["rows"]:
        if r["load"] == "idle":
            if idle is None:
                idle = wait_for_idle(idle_wait)
                reached = "" if idle["reached"] else f", still not under {idle['below']} after {idle_wait} s"
                log(f"  idle: {idle['busy']} of {idle['cores']} cores busy, load average {idle['load']}{reached}")
            again = measure_row(r)
        elif r["load"] == "loaded":
            with BusyLoad():
                again = measure_row(r)
        else:
            again = measure_row(r)
        ratio, low, high, rounds = again
        off = ratio / r["ratio"] - 1
        results.append((r, ratio, off))
        log(f"  {r['goal']}: published {r['ratio']:.3f}, now {ratio:.3f} ({off * 100:+.1f}%; "
            f"{low:.3f}-{high:.3f} in {rounds} rounds){'  OFF' if abs(off) > saved['tolerance'] else ''}")
    log(f"  load average after: {load_average()}")
    return [(r, ratio, off) for r, ratio, off in results if abs(off) > saved["tolerance"]]

