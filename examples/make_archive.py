"""Regenerates the sample Bellwether archive under examples/archive/.

The archive is fictitious: a seeded random walk of market figures from
April to June 2024, written up as the daily journals, periodic reports and
chart images a discretionary metals trader keeps. Rerunning the script gives
the same files byte for byte.

    .venv/bin/python examples/make_archive.py

With --evaluation DIR it writes the answer-quality evaluation archive into
DIR instead (a new or empty directory): the same sample files, plus twelve
long July 2024 journals and twelve long reports of 1,000 to 4,000 words
(long_documents.py, long_document_plans.py). examples/archive is left alone.

    .venv/bin/python examples/make_archive.py --evaluation /tmp/eval_archive
"""
from __future__ import annotations

import argparse
import datetime as dt
import pathlib
import random
import shutil
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parent / "archive"
RNG = random.Random(20240401)

# Trading days left out of the three months (holidays and days off), so the
# archive holds 60 journals.
DAYS_OFF = {"2024-05-27", "2024-06-19", "2024-04-19", "2024-05-10", "2024-06-07"}

DRIVERS = {
    "fed": dict(
        name="the Fed",
        headline=["FOMC minutes", "Powell's press conference", "Fed speakers", "the dot plot"],
        up=[
            "Fed speakers sounded patient about cuts and nobody pushed back on September; real yields eased and gold climbed through the afternoon.",
            "The FOMC held rates but kept the easing bias; the statement read dovish enough for metals to rally into the close.",
        ],
        down=[
            "Fed speakers leaned hawkish and pushed the first cut further out; the front end repriced and metals had to absorb higher real yields.",
            "The FOMC held rates and the dot plot removed a cut; gold sold off as the dollar firmed.",
        ],
        lesson=[
            "Do not pre-position into a Fed event; the first move after the statement is usually faded.",
            "Waited for the press conference before adding, which kept me out of the whipsaw.",
        ],
    ),
    "inflation": dict(
        name="inflation data",
        headline=["CPI", "core PCE", "PPI", "import prices"],
        up=[
            "CPI came in a tenth below consensus, real yields slipped and gold caught a bid within minutes of the release.",
            "A hot PPI print lifted breakevens; gold held up better than silver as the inflation-hedge flows returned.",
        ],
        down=[
            "Core inflation ran hotter than expected, rate-cut odds fell and gold gave back the week's gains.",
            "Core PCE matched expectations, which took away the hope of a soft print; metals drifted lower into the close.",
        ],
        lesson=[
            "Inflation prints set the tone for the whole session: size down until the number is out.",
            "The first spike on CPI was the right direction this time, but the retrace gave the better entry.",
        ],
    ),
    "jobs": dict(
        name="labour data",
        headline=["nonfarm payrolls", "jobless claims", "JOLTS openings", "ADP employment"],
        up=[
            "Jobless claims ticked higher for a third week, feeding the soft-landing narrative and supporting gold.",
            "JOLTS openings fell to a three-year low; yields dipped and silver outperformed on the day.",
        ],
        down=[
            "Payrolls beat by a wide margin and wages were firm; the dollar ripped and metals sold off into the London fix.",
            "Jobless claims dropped to a new low; the strong labour market pushed yields up and gold down.",
        ],
        lesson=[
            "Labour data days need wider stops; the spread blew out for two minutes after the release.",
            "Let the payrolls candle close before judging direction.",
        ],
    ),
    "geopolitics": dict(
        name="geopolitical risk",
        headline=["Middle East headlines", "shipping disruptions", "sanctions news", "election uncertainty"],
        up=[
            "Middle East headlines drove a safe-haven bid overnight; gold gapped higher in Asia and held the gap.",
            "Election uncertainty in Europe pushed money into havens; gold and the franc both firmed.",
        ],
        down=[
            "Safe-haven demand faded as tensions cooled, and the risk premium bled out of gold through the New York session.",
            "Ceasefire talk took the haven bid away; gold slid while equities rallied.",
        ],
        lesson=[
            "Headline spikes fade unless the news escalates; trade the retest, not the candle.",
            "Geopolitical premium is fragile: took profit quickly instead of hoping for follow-through.",
        ],
    ),
    "central_banks": dict(
        name="central bank buying",
        headline=["PBoC reserve data", "central bank purchases", "WGC flows report", "reserve diversification"],
        up=[
            "The PBoC reported another month of reserve additions; physical demand keeps a floor under every dip.",
            "Central bank purchases remain the structural bid; dips toward support were absorbed quickly again.",
        ],
        down=[
            "Reports that the PBoC paused purchases hit sentiment in Asia and the selling carried into London.",
            "Without the usual official-sector bid in Asia, gold drifted lower and support gave way.",
        ],
        lesson=[
            "Structural buyers defend dips: fading weakness near support has been the better trade.",
            "Stopped chasing strength; waited for the Asian session dip that the official sector keeps buying.",
        ],
    ),
    "dollar": dict(
        name="the dollar",
        headline=["dollar strength", "yen intervention", "euro weakness", "DXY breakout"],
        up=[
            "Suspected yen intervention knocked the dollar index lower and lifted gold through resistance.",
            "The dollar slipped after soft European data; gold rallied in dollar terms while flat in euros.",
        ],
        down=[
            "The dollar broke out on yen weakness and metals struggled all day against the stronger greenback.",
            "Euro weakness after the ECB kept the dollar bid and gold on the back foot.",
        ],
        lesson=[
            "Watch the DXY before every entry: fighting a dollar breakout cost me twice this month.",
            "Gold in other currencies tells you whether the move is metal strength or dollar weakness.",
        ],
    ),
    "yields": dict(
        name="Treasury yields",
        headline=["the 10-year auction", "real yields", "curve steepening", "Treasury supply"],
        up=[
            "Real yields fell for a fourth session and gold ground higher with them, no drama, just steady bids.",
            "A strong 10-year auction pulled yields down and gold up into the afternoon.",
        ],
        down=[
            "A sloppy 10-year auction pushed yields up and pressured gold into the afternoon.",
            "The curve bear-steepened on supply worries and metals slipped with bonds.",
        ],
        lesson=[
            "Auction tails matter more than the headline yield; check the bid-to-cover before trading the reaction.",
            "The yield link is weaker than it used to be; do not short gold on rising yields alone.",
        ],
    ),
    "silver_industrial": dict(
        name="industrial demand for silver",
        headline=["solar demand", "copper squeeze", "Chinese PMI", "industrial metals"],
        up=[
            "Silver broke out with copper on the solar demand story; the gold/silver ratio dropped sharply.",
            "The copper squeeze spilled into silver; volume was heavy and the ratio compressed again.",
        ],
        down=[
            "A weak Chinese PMI hit industrial metals and dragged silver lower, with gold following.",
            "Copper unwound its squeeze and silver fell twice as fast as gold; the ratio widened.",
        ],
        lesson=[
            "Silver moves twice as far as gold on industrial news; halve the size.",
            "The ratio trade worked: long silver against gold while copper led.",
        ],
    ),
    "etf_flows": dict(
        name="ETF flows",
        headline=["ETF outflows", "fund positioning", "COT report", "options expiry"],
        up=[
            "ETF holdings fell again while price rose: the rally is being driven by futures and Asian physical, not Western funds.",
            "Options expiry pinned gold near the big strike most of the day before releasing higher into the close.",
        ],
        down=[
            "Managed money extended longs in the COT report, so positioning is stretched; today the flush came.",
            "ETF outflows accelerated and the futures longs followed them out; gold broke the overnight low.",
        ],
        lesson=[
            "Stretched positioning means shallow dips get sold hard; keep stops beyond the obvious level.",
            "Expiry days pin price; no breakout trades before the cut.",
        ],
    ),
}

SETUPS = [
    ("breakout", "Bought the breakout above {res} on the retest, stop under {sup}.", "Breakout above {res} held; trailed the stop to break-even."),
    ("pullback", "Bought the pullback into VWAP near {sup} with a stop below the overnight low.", "Pullback entry near {sup} worked; took half at the prior high."),
    ("range", "Faded both ends of the {sup}-{res} range in the first hour.", "Range fade gave two small winners before the range broke."),
    ("failed_breakdown", "Went long on the failed breakdown below {sup} once price reclaimed the level.", "Failed breakdown below {sup} trapped the shorts; held the runner into the close."),
    ("short_rejection", "Sold the rejection at {res} with a tight stop above the high.", "Short from {res} worked into the London fix, covered at {sup}."),
    ("no_trade", "No trade: the levels were too close together and the tape was choppy.", "Stayed flat, which was the right call."),
]

EMOTIONS = [
    "Felt patient and stuck to the plan.",
    "Caught myself wanting to revenge trade after the first stop; stepped away for twenty minutes.",
    "Good focus in the morning, sloppy after lunch.",
    "Calm session; the preparation paid off.",
    "Overtraded the open; two of the four trades were not in the plan.",
    "Frustrated by the chop but kept size small.",
]

CHARTS = {
    "2024-04-12": "XAUUSD_4H",
    "2024-05-02": "XAGUSD_D1",
    "2024-05-20": "XAUUSD_D1",
    "2024-06-03": "GC_4H",
    "2024-06-12": "DXY_D1",
    "2024-06-21": "XAUXAG_D1",
}


def trading_days() -> list[str]:
    days = []
    d = dt.date(2024, 4, 1)
    while d <= dt.date(2024, 6, 28):
        if d.weekday() < 5 and d.isoformat() not in DAYS_OFF:
            days.append(d.isoformat())
        d += dt.timedelta(days=1)
    return days


def market_path(days: list[str]) -> dict[str, dict]:
    """A seeded random walk for every figure the journals quote."""
    gold, silver, dxy, vix, y10 = 2250.0, 25.2, 104.5, 14.0, 4.32
    out = {}
    drivers = list(DRIVERS)
    for day in days:
        driver = RNG.choice(drivers)
        g_move = RNG.gauss(0.0012, 0.009)
        if driver == "silver_industrial":
            s_move = g_move * 1.8 + RNG.gauss(0.003, 0.01)
        else:
            s_move = g_move * 1.4 + RNG.gauss(0.0, 0.008)
        d_move = -g_move * 0.25 + RNG.gauss(0, 0.003)
        prev_gold = gold
        gold = max(2150.0, gold * (1 + g_move))
        silver = max(22.0, silver * (1 + s_move))
        dxy = dxy * (1 + d_move)
        vix = min(24.0, max(11.5, vix + RNG.gauss(0, 0.8)))
        y10 = min(4.8, max(4.05, y10 + RNG.gauss(0, 0.035)))
        change = gold / prev_gold - 1
        if change > 0.004:
            bias = "BULLISH"
        elif change < -0.004:
            bias = "BEARISH"
        else:
            bias = "NEUTRAL"
        out[day] = dict(
            gold=gold, silver=silver, gsr=gold / silver, dxy=dxy, vix=vix, y10=y10,
            change=change, bias=bias, driver=driver, prev_gold=prev_gold,
        )
    return out


def money(x: float) -> str:
    return f"${x:,.2f}"


def levels(m: dict) -> tuple[str, str]:
    step = 25 if m["gold"] > 2300 else 20
    sup = int(m["gold"] // step * step)
    res = sup + step
    return f"{sup:,}", f"{res:,}"


def weekday_name(day: str) -> str:
    return dt.date.fromisoformat(day).strftime("%A %-d %B %Y")


def journal(day: str, m: dict, variant: str) -> str:
    drv = DRIVERS[m["driver"]]
    sup, res = levels(m)
    setup = RNG.choice(SETUPS)
    direction = "higher" if m["change"] > 0 else "lower"
    pct = abs(m["change"]) * 100
    headline = RNG.choice(drv["headline"])
    bias_word = m["bias"].capitalize() if variant != "mixed" else "Mixed"
    lines = [f"# Daily Journal: {weekday_name(day)}", ""]
    snapshot = [f"Gold: {money(m['gold'])}", f"Silver: {money(m['silver'])}", f"GSR: {m['gsr']:.1f}",
                f"DXY: {m['dxy']:.2f}"]
    if variant != "no_vix":
        snapshot.append(f"VIX: {m['vix']:.1f}")
    snapshot.append(f"10Y: {m['y10']:.2f}%")
    lines += ["**Snapshot at the close.** " + " | ".join(snapshot), f"Bias: {bias_word}", ""]
    lines += ["## Summary", "",
              f"Gold closed {pct:.1f}% {direction} at {money(m['gold'])} with {drv['name']} in charge; "
              f"{headline} set the tone. {setup[2].format(sup=sup, res=res)}", ""]
    lines += ["## Market Context", "", RNG.choice(drv["up" if m["change"] >= 0 else "down"]),
              f"Silver finished at {money(m['silver'])}, the ratio at {m['gsr']:.1f}, "
              f"and the dollar index at {m['dxy']:.2f}.", ""]
    lines += ["## Key Levels", "", f"- Support: {sup}", f"- Resistance: {res}",
              f"- Overnight range: {m['prev_gold']:,.0f} to {m['gold']:,.0f}", ""]
    lines += ["## Trades", "", setup[1].format(sup=sup, res=res), ""]
    if day in CHARTS:
        name = CHARTS[day]
        lines += ["## Charts", "", f"![{name.replace('_', ' ')}](charts/{name}_{day}.png)", ""]
    lines += ["## Lessons", "", RNG.choice(drv["lesson"]), RNG.choice(EMOTIONS), ""]
    return "\n".join(lines)


def report_header(title: str, m: dict, bias: str | None = None) -> list[str]:
    out = [f"# {title}", "",
           f"Gold: {money(m['gold'])} | Silver: {money(m['silver'])} | GSR: {m['gsr']:.1f} | "
           f"DXY: {m['dxy']:.2f} | VIX: {m['vix']:.1f} | 10Y: {m['y10']:.2f}%"]
    out += [f"Bias: {bias or m['bias'].capitalize()}", ""]
    return out


def join_names(names: list[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def weekly(day: str, week: list[str], path: dict) -> str:
    first, last = path[week[0]], path[day]
    change = (last["gold"] / first["prev_gold"] - 1) * 100
    drivers = sorted({path[d]["driver"] for d in week})
    bias = "Bullish" if change > 1 else "Bearish" if change < -1 else "Neutral"
    lines = report_header(f"Weekly Rundown: week ending {day}", last, bias)
    lines += ["## Executive Summary", "",
              f"Gold moved {change:+.1f}% on the week to {money(last['gold'])}. The week was driven by "
              + join_names([DRIVERS[d]["name"] for d in drivers]) + ".",
              f"Silver ended at {money(last['silver'])} and the gold/silver ratio at {last['gsr']:.1f}.", ""]
    lines += ["## Day by Day", ""]
    for d in week:
        m = path[d]
        lines.append(f"- {d}: gold {money(m['gold'])} ({m['change'] * 100:+.1f}%), {DRIVERS[m['driver']]['name']}, "
                     f"bias {m['bias'].lower()}")
    lines += ["", "## Positioning", "",
              "Managed money is long and comfortable; the path of least resistance stays higher while "
              "dips hold the weekly support." if change > 0 else
              "Longs were shaken out this week; positioning is cleaner and the next dip may be a buying opportunity.",
              "", "## Next Week", "",
              "Watch the dollar index and real yields first; metals have followed them closely.", ""]
    return "\n".join(lines)


def catalyst(day: str, m: dict, events: list[tuple[str, str, str]], title: str) -> str:
    lines = report_header(title, m)
    lines += ["## Executive Summary", "",
              "The catalysts below can move gold and silver by more than a daily range. Size positions "
              "for the event risk and avoid holding tight stops through the releases.", ""]
    lines += ["## Catalysts", "", "| Date | Event | Why it matters |", "|---|---|---|"]
    lines += [f"| {d} | {e} | {w} |" for d, e, w in events]
    lines += ["", "## Scenarios", "",
              "- A soft inflation print with steady labour data: gold higher, ratio lower as silver joins.",
              "- Hawkish surprise from the Fed: dollar up, gold tests support, silver underperforms.",
              "- Geopolitical escalation: safe-haven bid, gold leads, volatility index jumps.", ""]
    return "\n".join(lines)


def calendar(day: str, m: dict, rows: list[tuple[str, str, str, str]]) -> str:
    lines = report_header(f"Economic Calendar: week of {day}", m, "Neutral")
    lines += ["## Summary", "",
              "A busy data week. The US releases matter most for metals through the dollar and real yields.", ""]
    lines += ["## Releases", "", "| Day | Time (ET) | Release | Consensus |", "|---|---|---|---|"]
    lines += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    lines += ["", "## Notes", "", "Expect thin liquidity before each release; spreads widen in gold futures.", ""]
    return "\n".join(lines)


def write_png(path: pathlib.Path, values: list[float], width: int = 96, height: int = 48) -> None:
    """A tiny grey-scale line chart, enough to stand in for a screenshot."""
    lo, hi = min(values), max(values)
    rows = [[255] * width for _ in range(height)]
    for x in range(width):
        v = values[int(x * (len(values) - 1) / (width - 1))]
        y = int((hi - v) / (hi - lo or 1) * (height - 5)) + 2
        for dy in (0, 1):
            rows[min(height - 1, y + dy)][x] = 40
    for x in range(0, width, 12):
        rows[height - 1][x] = 160
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    path.write_bytes(png)


def write_sample(root: pathlib.Path) -> None:
    """Writes the sample archive into `root`; draws on RNG, so once per process."""
    (root / "charts").mkdir(parents=True)
    (root / "reports").mkdir()
    days = trading_days()
    path = market_path(days)
    assert len(days) == 60, len(days)

    variants = {days[7]: "no_vix", days[23]: "mixed", days[41]: "no_vix", days[50]: "mixed"}
    for day in days:
        text = journal(day, path[day], variants.get(day, ""))
        target = root / f"{day}_Journal.md"
        if day == days[33]:
            # One journal was saved by an old editor in Windows-1252 with CRLF
            # line ends, as real archives have.
            text = text.replace("## Lessons", "## Lessons\n\nCaf\u00e9 au lait before the open \u2013 too much of it.")
            target.write_bytes(text.replace("\n", "\r\n").encode("cp1252"))
        else:
            target.write_text(text, encoding="utf-8")

    for day, name in CHARTS.items():
        idx = days.index(day)
        window = days[max(0, idx - 20): idx + 1]
        key = {"XAG": "silver", "DXY": "dxy", "XAUXAG": "gsr"}
        field = next((v for k, v in sorted(key.items(), key=lambda kv: -len(kv[0])) if name.startswith(k)), "gold")
        write_png(root / "charts" / f"{name}_{day}.png", [path[d][field] for d in window])

    weeks: dict[str, list[str]] = {}
    for day in days:
        iso = dt.date.fromisoformat(day).isocalendar()
        weeks.setdefault(f"{iso.year}-{iso.week}", []).append(day)
    for week in weeks.values():
        if week[-1] in ("2024-04-12", "2024-05-17", "2024-06-21"):
            (root / "reports" / f"Weekly_Rundown_{week[-1]}.md").write_text(weekly(week[-1], week, path))

    r = root / "reports"
    r.joinpath("Catalyst_Watchlist_2024-04-29.md").write_text(catalyst("2024-04-29", path["2024-04-29"], [
        ("2024-05-01", "FOMC decision", "First test of the higher-for-longer message"),
        ("2024-05-03", "Nonfarm payrolls", "Wages drive rate-cut odds"),
        ("2024-05-09", "BoE decision", "A dovish hold weakens sterling, lifts the dollar"),
        ("2024-05-15", "CPI", "The print that sets real yields for the month"),
    ], "Catalyst Watchlist: May 2024"))
    r.joinpath("Catalyst_Watchlist_2024-06-03.md").write_text(catalyst("2024-06-03", path["2024-06-03"], [
        ("2024-06-06", "ECB decision", "A first cut weakens the euro"),
        ("2024-06-07", "Nonfarm payrolls", "Labour data versus soft-landing hopes"),
        ("2024-06-12", "CPI and FOMC", "Same-day inflation print and dot plot"),
        ("2024-06-28", "Core PCE", "The Fed's preferred inflation gauge"),
    ], "Catalyst Watchlist: June 2024"))
    r.joinpath("Economic_Calendar_2024-04-08.md").write_text(calendar("2024-04-08", path["2024-04-08"], [
        ("Wed", "08:30", "CPI (March)", "0.3% m/m"),
        ("Wed", "14:00", "FOMC minutes", "-"),
        ("Thu", "08:30", "PPI, jobless claims", "0.3% m/m, 215k"),
        ("Fri", "10:00", "Michigan sentiment", "79.0"),
    ]))
    r.joinpath("Economic_Calendar_2024-06-10.md").write_text(calendar("2024-06-10", path["2024-06-10"], [
        ("Wed", "08:30", "CPI (May)", "0.1% m/m"),
        ("Wed", "14:00", "FOMC decision and dot plot", "5.25-5.50%"),
        ("Thu", "08:30", "PPI, jobless claims", "0.1% m/m, 225k"),
        ("Fri", "10:00", "Michigan sentiment", "72.0"),
    ]))
    m = path["2024-05-06"]
    r.joinpath("Inst_Matrix_2024-05-06.md").write_text("\n".join(report_header(
        "Institutional Scenario Matrix: May 2024", m) + [
        "## Executive Summary", "",
        "How the large desks are positioned for the next month, and what each scenario would mean for gold.", "",
        "## Scenario Matrix", "",
        "| Scenario | Probability | Gold | Silver | Dollar |", "|---|---|---|---|---|",
        "| Soft landing, cuts in September | 45% | higher | higher | lower |",
        "| Sticky inflation, no cuts in 2024 | 30% | range | lower | higher |",
        "| Growth scare, fast cuts | 15% | sharply higher | mixed | lower |",
        "| Geopolitical shock | 10% | sharply higher | higher | higher |", "",
        "## Flows", "",
        "Central bank purchases and Asian physical demand dominate; Western ETF holdings keep falling.", ""]))
    m = path["2024-04-01"]
    r.joinpath("3M_Outlook_2024-04-01.md").write_text("\n".join(report_header(
        "Three-Month Outlook: Q2 2024", m, "Bullish") + [
        "## Executive Summary", "",
        "Gold enters the quarter at record highs on central bank buying and falling real yields. "
        "We expect a range of 2,150 to 2,450 with an upside bias, and silver to outperform if industrial demand holds.", "",
        "## Drivers", "",
        "- Central bank purchases: structural, price-insensitive demand.",
        "- Real yields: the first Fed cut would remove the main headwind.",
        "- Dollar: a softer dollar in the second half adds support.", "",
        "## Risks", "",
        "A hawkish Fed repricing and a strong dollar are the main downside risks; positioning is already long.", ""]))
    r.joinpath("1Y_Outlook_2024-04-01.md").write_text("\n".join(report_header(
        "One-Year Outlook: April 2024 to March 2025", m, "Bullish") + [
        "## Executive Summary", "",
        "Our one-year target for gold is 2,600, with silver at 32 and the gold/silver ratio back toward 80. "
        "The case rests on rate cuts, a weaker dollar and persistent central bank demand.", "",
        "## Base Case", "",
        "Two to three Fed cuts, real yields lower by 75 basis points, steady official-sector buying.", "",
        "## Bear Case", "",
        "Inflation re-accelerates, the Fed hikes again, the dollar index retests 110 and gold falls back to 2,000.", ""]))
    m = path["2024-05-31"]
    r.joinpath("Monthly_Yearly_Review_2024-05-31.md").write_text("\n".join(report_header(
        "Monthly and Yearly Review: May 2024", m) + [
        "## Executive Summary", "",
        f"May closed with gold at {money(m['gold'])} and silver at {money(m['silver'])}. Silver was the star of "
        "the month on industrial demand and the copper squeeze; the gold/silver ratio fell sharply.", "",
        "## Month in Review", "",
        "Inflation data cooled, Fed speakers stayed cautious and the dollar drifted. Central bank buying continued.", "",
        "## Year to Date", "",
        "Gold is up double digits for the year; silver is up even more. Volatility stayed contained.", ""]))
    m = path["2024-06-14"]
    r.joinpath("Premarket_Brief_2024-06-14.md").write_text("\n".join(report_header(
        "Premarket Brief: Friday 14 June 2024", m) + [
        "## Summary", "",
        "Asia was quiet after the FOMC; the PBoC data showed no reserve additions for May, and gold slipped "
        "in early London. Watch support and the Michigan sentiment release.", "",
        "## Overnight", "",
        "- Asia: gold lower on the PBoC pause.", "- Europe: French election worries, bund yields lower.",
        "- US futures: flat.", "",
        "## Plan", "", "Fade strength into resistance unless the dollar breaks lower.", ""]))
    m = path["2024-05-22"]
    r.joinpath("Desk_Notes_2024-05-22.md").write_text("\n".join([
        "# Catalyst Watchlist addendum: FOMC minutes", "",
        f"Gold: {money(m['gold'])} | Silver: {money(m['silver'])} | DXY: {m['dxy']:.2f}", "Bias: Neutral", "",
        "## Summary", "",
        "The minutes land this afternoon. Several members discussed further tightening if inflation stalls, "
        "which would pressure gold and lift the dollar.", "",
        "## What to Watch", "", "- Any mention of hikes.", "- The balance-sheet runoff taper.", ""]))


def write_evaluation(root: pathlib.Path) -> None:
    from long_document_plans import DOCS
    from long_documents import write

    if root.exists() and any(root.iterdir()):
        sys.exit(f"error: {root} is not empty; the evaluation archive needs a new or empty directory")
    root.mkdir(parents=True, exist_ok=True)
    write_sample(root)
    write(root, DOCS)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--evaluation", type=pathlib.Path, metavar="DIR",
                        help="write the evaluation archive (sample plus long documents) into DIR")
    args = parser.parse_args()
    if args.evaluation is not None:
        write_evaluation(args.evaluation)
        return
    if ROOT.exists():
        shutil.rmtree(ROOT)
    write_sample(ROOT)


if __name__ == "__main__":
    main()
