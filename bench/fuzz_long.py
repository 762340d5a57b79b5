"""Runs every fuzz target of tests/fuzz long and records what it did.

Each target runs for --runs executions (10 million by default) or
--max-time seconds, whichever ends first, at most --jobs at a time, from its
saved corpus plus the inputs earlier long runs found (kept in
build/fuzz/tests/fuzz/long/<target>, never in the committed corpus). The
table of executions, rate, coverage (libFuzzer's cov and ft counts), corpus
and findings goes to bench/results/fuzz.md; whatever that file holds after
its "## Found and mended" line is kept. A finding is a crash, hang, leak,
out-of-memory or sanitizer report: its input is saved under
build/fuzz/tests/fuzz/artifacts/ and the script exits non-zero.

    python bench/fuzz_long.py                      # all targets, 10M runs each
    python bench/fuzz_long.py --targets manifest bm25 --max-time 600
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import os
import platform
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "fuzz"
FUZZ_BIN = BUILD / "tests" / "fuzz"
SOURCES = ROOT / "tests" / "fuzz"
RESULTS = ROOT / "bench" / "results" / "fuzz.md"
KEEP_MARKER = "## Found and mended"
# The options of the short test runs (tests/fuzz/CMakeLists.txt), but for the run length.
OPTIONS = ["-timeout=10", "-rss_limit_mb=2048", "-malloc_limit_mb=4200", "-print_final_stats=1"]
STATUS = re.compile(r"^#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)/(\S+)")


@dataclass
class Outcome:
    target: str
    runs: int = 0
    seconds: float = 0.0
    cpu_seconds: float = 0.0
    cov: int = 0
    ft: int = 0
    corpus_units: int = 0
    corpus_size: str = ""
    peak_rss_mb: int = 0
    exit_code: int = 0
    findings: list[str] = field(default_factory=list)

    @property
    def rate(self) -> float:
        return self.runs / self.seconds if self.seconds > 0 else 0.0

    @property
    def cpu_rate(self) -> float:
        return self.runs / self.cpu_seconds if self.cpu_seconds > 0 else 0.0


def targets() -> list[str]:
    text = (SOURCES / "CMakeLists.txt").read_text()
    return re.findall(r"^zel_fuzz_target\((\w+) ", text, flags=re.M)


def build() -> None:
    env = dict(os.environ)
    subprocess.run(["bash", "scripts/setup.sh"], cwd=ROOT, check=True)
    if not (BUILD / "build.ninja").exists():
        py = ROOT / ".venv" / "bin" / "python"
        pybind = subprocess.run([py, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True, check=True)
        subprocess.run(
            [ROOT / ".venv/bin/cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja",
             f"-DCMAKE_MAKE_PROGRAM={ROOT / '.venv/bin/ninja'}", f"-Dpybind11_DIR={pybind.stdout.strip()}",
             "-DCMAKE_CXX_COMPILER=clang++-16", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DZEL_BUILD_FUZZ=ON",
             "-DZEL_BUILD_TESTS=OFF", "-DZEL_BUILD_BENCH=OFF", "-DZEL_BUILD_SHARED=OFF"],
            check=True, env=env, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("JOBS", "2")
    subprocess.run([ROOT / ".venv/bin/ninja", "-C", BUILD, "-j", jobs], check=True, env=env)


def run(target: str, runs: int, max_time: int | None, log_dir: Path) -> Outcome:
    found = FUZZ_BIN / "long" / target
    found.mkdir(parents=True, exist_ok=True)
    artifacts = FUZZ_BIN / "artifacts"
    artifacts.mkdir(parents=True, exist_ok=True)
    before = set(artifacts.glob(f"{target}-*"))
    cmd = [str(FUZZ_BIN / f"{target}_fuzz"), f"-runs={runs}", *OPTIONS, f"-artifact_prefix={artifacts}/{target}-"]
    if max_time:
        cmd.append(f"-max_total_time={max_time}")
    if (SOURCES / f"{target}.dict").exists():
        cmd.append(f"-dict={SOURCES / f'{target}.dict'}")
    cmd += [str(found), str(SOURCES / "corpus" / target)]
    log = log_dir / f"{target}.log"
    start = time.monotonic()
    with log.open("w") as out:
        child = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = code = os.waitstatus_to_exitcode(status)
    outcome = Outcome(target, seconds=time.monotonic() - start, cpu_seconds=usage.ru_utime + usage.ru_stime,
                      exit_code=code)
    for line in log.read_text(errors="replace").splitlines():
        if m := STATUS.match(line):
            outcome.runs = int(m[1])
            outcome.cov, outcome.ft = int(m[2]), int(m[3])
            outcome.corpus_units, outcome.corpus_size = int(m[4]), m[5]
        elif line.startswith("stat::number_of_executed_units:"):
            outcome.runs = int(line.split()[-1])
        elif line.startswith("stat::peak_rss_mb:"):
            outcome.peak_rss_mb = int(line.split()[-1])
    outcome.findings = sorted(p.name for p in set(artifacts.glob(f"{target}-*")) - before)
    if code != 0 and not outcome.findings:
        outcome.findings = [f"exit {code}, see {log}"]
    print(f"{target}: {outcome.runs} runs in {outcome.seconds:.0f} s ({outcome.cpu_seconds:.0f} s CPU), cov {outcome.cov} ft {outcome.ft}, "
          f"findings: {outcome.findings or 'none'}", flush=True)
    return outcome


def report(outcomes: list[Outcome], runs: int, max_time: int | None, jobs: int) -> None:
    kept = ""
    if RESULTS.exists():
        text = RESULTS.read_text()
        if KEEP_MARKER in text:
            kept = text[text.index(KEEP_MARKER):]
    limit = f"{runs:,} executions" + (f" or {max_time} s" if max_time else "") + " per target"
    lines = [
        "# Fuzzing the file loaders",
        "",
        f"`python bench/fuzz_long.py` on {datetime.date.today()}: {limit}, {jobs} at a time, "
        f"on {os.cpu_count()} cores shared with other work ({platform.machine()}); libFuzzer from clang 16, "
        "every object under ASan and UBSan. Each target starts from its saved corpus "
        "(tests/fuzz/corpus) and the inputs earlier long runs found. cov: edges covered; ft: "
        "libFuzzer's features (edges with hit counts); corpus: inputs kept at the end. exec/s counts "
        "wall time, exec/CPU-s the target's own CPU time (the machine is shared, so the two differ).",
        "",
        "| target | executions | seconds | CPU s | exec/s | exec/CPU-s | cov | ft | corpus | peak RSS MB | findings |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---|",
    ]
    for o in outcomes:
        findings = ", ".join(o.findings) if o.findings else "none"
        lines.append(f"| {o.target} | {o.runs:,} | {o.seconds:.0f} | {o.cpu_seconds:.0f} | {o.rate:,.0f} | "
                     f"{o.cpu_rate:,.0f} | {o.cov} | {o.ft} | "
                     f"{o.corpus_units} / {o.corpus_size} | {o.peak_rss_mb} | {findings} |")
    total = sum(o.runs for o in outcomes)
    lines += ["", f"Total: {total:,} executions, {sum(1 for o in outcomes if o.findings)} targets with findings.", ""]
    RESULTS.write_text("\n".join(lines) + ("\n" + kept if kept else ""))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--targets", nargs="*", help="targets to run (default: all)")
    parser.add_argument("--runs", type=int, default=10_000_000, help="executions per target")
    parser.add_argument("--max-time", type=int, default=None, help="seconds per target at most")
    parser.add_argument("--jobs", type=int, default=2, help="targets run at once")
    parser.add_argument("--no-build", action="store_true", help="use build/fuzz as it is")
    parser.add_argument("--no-report", action="store_true", help="leave bench/results/fuzz.md alone")
    args = parser.parse_args()
    names = args.targets or targets()
    unknown = set(names) - set(targets())
    if unknown:
        parser.error(f"unknown targets: {sorted(unknown)}")
    if not args.no_build:
        build()
    log_dir = FUZZ_BIN / "long-logs"
    log_dir.mkdir(parents=True, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        outcomes = list(pool.map(lambda t: run(t, args.runs, args.max_time, log_dir), names))
    if not args.no_report:
        report(outcomes, args.runs, args.max_time, args.jobs)
    return 1 if any(o.exit_code != 0 for o in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
