"""Long July 2024 journals and reports for the evaluation archive.

Twelve daily journals and twelve reports of 1,000 to 4,000 words each, the
month after the sample archive ends. Each document is a plan of sections;
the facts written for it (figures, names, events, decisions) sit inside
paragraphs of desk commentary drawn from the phrase tables below, and
commentary is added section by section until the document reaches its length.
A fact belongs to one document unless it is written into several on purpose.
Everything draws from one seeded generator of its own, so the output is the
same on every run and the sample archive's random stream is left alone.

The plans themselves, with their facts, are in long_document_plans.py;
make_archive.py --evaluation writes them.
"""
from __future__ import annotations

import dataclasses
import datetime as dt
import pathlib
import random
import re

SEED = 20240701

# Closing figures for July: gold, silver, DXY, VIX, 10-year yield. The first
# row is the sample archive's last close, 2024-06-28.
JULY = {
    "2024-06-28": (2628.79, 34.51, 102.41, 24.0, 4.53),
    "2024-07-01": (2612.30, 34.02, 102.88, 19.4, 4.58),
    "2024-07-02": (2598.75, 33.71, 103.05, 18.6, 4.61),
    "2024-07-03": (2641.10, 34.66, 102.52, 17.9, 4.49),
    "2024-07-05": (2664.85, 35.42, 102.11, 16.8, 4.41),
    "2024-07-08": (2652.40, 35.10, 102.20, 16.5, 4.43),
    "2024-07-09": (2646.95, 34.88, 102.35, 16.2, 4.45),
    "2024-07-10": (2659.20, 35.05, 102.18, 15.9, 4.42),
    "2024-07-11": (2701.55, 35.97, 101.34, 16.7, 4.29),
    "2024-07-12": (2712.80, 36.20, 101.10, 15.4, 4.26),
    "2024-07-15": (2708.30, 36.31, 101.22, 15.9, 4.31),
    "2024-07-16": (2748.60, 36.85, 101.05, 14.8, 4.24),
    "2024-07-17": (2761.45, 36.40, 100.88, 15.6, 4.20),
    "2024-07-18": (2735.10, 35.92, 101.30, 16.5, 4.22),
    "2024-07-19": (2688.25, 35.16, 101.72, 16.9, 4.24),
    "2024-07-22": (2695.90, 35.02, 101.50, 15.4, 4.26),
    "2024-07-23": (2679.40, 34.30, 101.66, 14.9, 4.25),
    "2024-07-24": (2652.15, 33.10, 101.82, 18.0, 4.28),
    "2024-07-25": (2618.70, 32.55, 101.90, 18.5, 4.24),
    "2024-07-26": (2640.35, 33.05, 101.60, 16.4, 4.19),
    "2024-07-29": (2648.80, 33.12, 101.74, 16.6, 4.18),
    "2024-07-30": (2655.20, 33.20, 101.55, 17.7, 4.14),
    "2024-07-31": (2689.95, 33.40, 101.05, 16.4, 4.03),
}

MAX_WORDS = 4000


# --- figures -----------------------------------------------------------------

def figures(day: str) -> dict:
    """The day's closes and the levels commentary quotes around them."""
    gold, silver, dxy, vix, y10 = JULY[day]
    days = sorted(JULY)
    prev = JULY[days[days.index(day) - 1]][0]
    step = 25
    sup = int(gold // step * step)
    s_sup = int(silver * 2) / 2
    return dict(
        day=day, gold_v=gold, silver_v=silver, change=gold / prev - 1,
        gold=f"{gold:,.2f}", silver=f"{silver:.2f}", ratio=f"{gold / silver:.1f}",
        dxy=f"{dxy:.2f}", vix=f"{vix:.1f}", y10=f"{y10:.2f}%",
        sup=f"{sup:,}", res=f"{sup + step:,}", sup2=f"{sup - 2 * step:,}", res2=f"{sup + 3 * step:,}",
        ma50=f"{gold * 0.975:,.0f}", ma200=f"{gold * 0.89:,.0f}",
        s_sup=f"{s_sup:.2f}", s_res=f"{s_sup + 1:.2f}",
    )


def snapshot(f: dict) -> str:
    return (f"Gold: ${f['gold']} | Silver: ${f['silver']} | GSR: {f['ratio']} | DXY: {f['dxy']} | "
            f"VIX: {f['vix']} | 10Y: {f['y10']}")


def word_count(text: str) -> int:
    """Words as the evaluation counts them: runs of non-blanks holding a letter or digit."""
    return sum(1 for token in text.split() if any(c.isalnum() for c in token))


# --- phrase tables -------------------------------------------------------------
# "[a|b]" picks one choice; "{name}" is a figure of the document or a number
# drawn fresh for each use (see Slots).

POOLS: dict[str, list[str]] = {
    "gold_up": [
        "Gold [ground|pushed|worked its way] higher through the London morning, and every dip toward {sup} found a bid within minutes.",
        "The move came without much volume at first; only after the fix did [real money|the larger accounts|the macro funds] join in.",
        "Bids stacked up [under|just below] {sup} all session, which told us the dip buyers were still in charge.",
        "By the New York open the metal was {pts} dollars off the low and the shorts from the day before were [scrambling|paying up].",
        "The rally held its gains into the close, a sign that [nobody|few people] wanted to be short over [another data release|the next headline].",
        "Price pushed through {sup} [on the second attempt|after two failed tries|at the first try] and the old ceiling turned into a floor.",
        "It was a grind rather than a squeeze: the kind of tape where fading strength costs a little every hour.",
        "Each pullback was shallower than the one before, which is what a healthy uptrend looks like on the intraday chart.",
        "The offers that had capped the market for days were simply not there [this morning|today|after the open].",
    ],
    "gold_down": [
        "Gold [leaked|drifted|bled] lower from the Asian open and never found the strength to reclaim {res}.",
        "Sellers leaned on every bounce toward {res}, and the bids under {sup} were [thin|pulled|smaller than they looked].",
        "The drop accelerated through {sup} when stops were triggered, a {pts}-dollar air pocket in a few minutes.",
        "There was no single headline behind the move; the tape simply had more sellers than buyers.",
        "The afternoon bounce [looked|felt] like short covering rather than fresh buying, and it faded before the close.",
        "Liquidity was poor [after London left|into the New York lunch hour|ahead of the release], which exaggerated every tick lower.",
        "Rallies were sold [quickly|within minutes|before they could build], the mirror image of last week's tape.",
        "Nobody was in a hurry to catch the knife; the physical bids sat well below the market.",
    ],
    "gold_flat": [
        "Gold spent most of the day inside a {pts}-dollar range [around|either side of] {gold}.",
        "Neither side had conviction; the band between {sup} and {res} held from the Asian open to the close.",
        "Volume was [light|below average|a third under the 20-day mean] and the moves that did come were quickly reversed.",
        "It was a session for patience: [two|three] attempts to break out failed and nobody chased them.",
        "The [inside day|narrow range] leaves both {sup} and {res} in play for the next session.",
        "Spreads stayed tight and the order book was deep on both sides, the signature of a market waiting for news.",
    ],
    "silver": [
        "Silver [traded|moved] like a leveraged copy of gold [again|once more], with swings {mult} times as large.",
        "The {s_sup} area has been the line in the sand for silver [since June|for two weeks|all month].",
        "Silver's industrial side kept it [tied to|in step with] copper rather than to the rates story.",
        "The gold/silver ratio at {ratio} sits [in the middle of|near the low end of|close to the top of] its range for the year.",
        "Panel makers have been [steady|reliable|price-insensitive] buyers on dips, according to the physical desks.",
        "[Open interest|Volume] in silver futures [rose|climbed|picked up] as the price tested {s_res}.",
        "A close above {s_res} would open the way to the highs; below {s_sup} the picture turns [heavy|bearish] quickly.",
        "Silver lease rates stayed elevated, a sign that metal in London is still [tight|scarce|hard to borrow].",
        "The ratio trade remains the cleaner way to express a view on silver without carrying the gold beta.",
        "Indian silver imports have [picked up|run ahead of last year] as prices dipped, per the dealers in Mumbai.",
        "Silver needs volume to break out, and the volume [was not there|showed up only late|faded after the first hour].",
        "Comex silver stocks have fallen for six straight weeks.",
        "The silver market has been in deficit for several years, and the above-ground stocks are shrinking.",
        "Silver's volatility is roughly twice gold's, which should decide position size more than conviction does.",
        "Indian silver buying is the most price-sensitive flow in the market.",
        "A break in the ratio below 75 would pull in the relative-value funds.",
    ],
    "dollar": [
        "The dollar index sat at {dxy}, [little changed|slightly firmer|a touch weaker] on the day.",
        "Gold's link with the dollar has been [loose|patchy|inconsistent] this year, but on big days it still matters.",
        "The yen remains the [swing factor|wild card|currency to watch]: sharp moves in dollar-yen have spilled into gold [twice|three times] this month.",
        "Euro-dollar [hovered|drifted] near the middle of its range, so the dollar gave gold [neither help nor hindrance|little direction].",
        "A weaker yuan fixing kept Chinese buyers [cautious|on the sidelines|hesitant] during the Shanghai session.",
        "When the dollar and gold rise together, it [usually|often] means haven demand rather than rate expectations is in charge.",
        "Sterling [firmed|slipped] on UK data, which moved the dollar index only at the margin.",
        "[Priced in|Measured in] euros and yen, gold [looks|has been] stronger than the dollar chart suggests.",
        "Rate differentials still favour the dollar, but the gap is narrowing.",
        "The euro has the weaker economy but the same rate path, which caps any rally.",
        "A yen rebound would be the cleanest catalyst for a weaker dollar index.",
        "Reserve managers diversify slowly; the dollar share of reserves drifts lower by a point or so a year.",
    ],
    "rates": [
        "The 10-year yield [closed|finished|settled] at {y10}, {bp} bp [lower|higher] than where it started.",
        "Real yields remain the main macro input for gold, even if the link has [weakened|loosened|been unreliable] since 2022.",
        "Fed funds futures [moved|shifted] by {bp} bp over the session, [leaning toward|pricing] [more|slightly fewer] cuts by year-end.",
        "The two-year note [has led|leads] the way for gold on [every data surprise|most data surprises] this month.",
        "Fed speakers [stuck|kept] to the script: data dependent, in no hurry, but [open to|ready for] a cut when the numbers allow.",
        "The curve [steepened|flattened] by {bp} bp, which the desk reads as [growth worries|supply pressure|repositioning] rather than a policy signal.",
        "Breakeven inflation was [steady|unchanged|a touch firmer], so the move in nominal yields was [mostly|almost all] real.",
        "Term premium has crept back into the long end, and gold has [ignored it|shrugged it off] so far.",
        "Markets price roughly {cuts} cuts for the rest of the year, [one more|one fewer] than a month ago.",
        "The market has learned to discount the dot plot; futures lead and the Fed follows.",
        "A cut in September is close to fully priced, so the surprise risk is on the hawkish side.",
        "Quantitative tightening continues in the background at a slower pace.",
        "Every 10 bp on the real 10-year has been worth roughly 20 to 30 dollars on gold this year.",
        "The front end has rallied more than the long end, steepening the curve from deep inversion.",
        "Money-market funds still pay more than 5%, which keeps the cost of holding gold high.",
    ],
    "flows": [
        "ETF holdings were [little changed|flat|marginally lower], so the price action came from futures and over-the-counter flows.",
        "The latest positioning data showed managed money [adding to|trimming] longs; the net position is [large|elevated] but not at a record.",
        "Trend-following models [flipped|turned] [long|longer] above {res}, which [added|brought] mechanical buying.",
        "Open interest [rose|climbed] with price, the [healthy|constructive] kind of rally where new money is arriving.",
        "Short covering explains [part of|much of|the first leg of] the move; the next leg needs real buyers.",
        "Producer hedging [picked up|was heavier] above {res}, [capping|slowing] the rally into the close.",
        "Retail flows in Europe stayed [modest|quiet]; the coin dealers report [steady|slow] but unspectacular demand.",
        "[Commodity trading advisers|Systematic funds] are [close to|near] their maximum length, which limits how much more they can buy.",
        "Swap dealers added to their shorts, the usual mirror of speculative buying.",
        "Western ETF holdings are still well below their 2020 peak, so there is room for them to return.",
        "Asian funds have been buying the dips while Western funds sell the rallies.",
        "The spread between futures and spot has widened, a sign of demand for leverage.",
        "Family offices have asked more about gold this quarter than in the past two years.",
    ],
    "physical": [
        "The onshore premium in China [narrowed|eased|widened] by a few dollars, a hint of [softer|firmer] local demand.",
        "Indian dealers [quoted|offered] discounts as high prices kept jewellery buyers away.",
        "Bar and coin demand in Europe [picked up|was steady] on dips, according to the refiners.",
        "Swiss export data showed metal [flowing|heading] east again, mostly to [China and India|Asia and the Gulf].",
        "The London vaults are [well stocked|comfortable] for now, although the free float is smaller than the headline number.",
        "Physical buyers in Asia step back whenever the price runs; they are [price-sensitive|patient] and wait for dips.",
        "Refiners report [full|busy|steady] order books for kilobars, [most of them|much of it] headed for Asian vaults.",
        "Gulf jewellery demand [held up|softened] despite the high prices, according to dealers in Dubai.",
        "Chinese bar and coin demand has been the surprise of the year.",
        "Indian demand tends to pick up ahead of the festival season in the autumn.",
        "Recycled jewellery is coming back to the refiners at the fastest pace in years.",
        "Premiums for small coins in Europe are back to normal after the spring rush.",
    ],
    "official": [
        "Official-sector buying [remains|is still] the [floor|backstop] under this market, even when it pauses.",
        "Central banks have bought gold in [most months|every quarter] since 2022, and the reasons, sanctions risk and diversification, have not changed.",
        "The monthly reserve data [will be|are] read closely for signs that the largest buyer has resumed.",
        "Emerging-market central banks [tend to|usually] buy on dips, which [dampens|shortens] corrections.",
        "Reserve managers talk about gold as insurance rather than a trade, and they [behave|act] accordingly.",
        "The official sector does not chase; its orders sit below the market and get filled on bad days.",
        "Purchases are concentrated in a handful of emerging-market central banks with large dollar reserves.",
        "Several banks now hold their gold at home rather than in London or New York.",
        "The IMF data lag by two months, so the official tallies always understate the latest buying.",
        "Unreported buying is estimated to be larger than reported buying, which makes the data noisy.",
    ],
    "supply": [
        "Mine supply is growing [slowly|at about 1% a year], and costs have risen faster than the miners expected.",
        "Recycling [picks|has picked] up at these prices, adding metal at the margin.",
        "Miners have been reluctant to hedge, which removes one source of selling on rallies.",
        "Most silver comes as a by-product of [copper, lead and zinc|base metal] mining, so supply does not respond quickly to price.",
        "The senior gold miners [lagged|trailed|outperformed] the metal again, a pattern that has [frustrated|puzzled] generalists for years.",
        "Energy and labour costs [keep|are keeping] margins at the mines thinner than the gold price suggests.",
        "New mines take a decade to build, so supply cannot respond to price within the forecast horizon.",
        "Grades at the older mines keep falling, which pushes up costs per ounce.",
        "Exploration budgets are rising again but remain below the last cycle's peak.",
    ],
    "options": [
        "One-month implied volatility [sits|sat] near {iv}%, [cheap|fair|rich] against the realised volatility of the past two weeks.",
        "Skew [favours|leans toward] calls, a sign that the market worries more about missing a rally than about a drop.",
        "Large open interest at the {res} strike [may|could] act as a magnet into expiry.",
        "Dealers [look|are] long gamma around {gold}, which tends to dampen intraday swings.",
        "Call spreads [remain|are still] the cheapest way to express the upside view with defined risk.",
        "Put demand [picked up|rose] into the data, but not enough to move the skew much.",
        "Volatility sellers have been paid all summer, which is usually when they get caught.",
        "The most traded strikes sit above the market, a sign of upside demand.",
        "Short-dated volatility reacts to data days and little else.",
        "Expiry weeks have pinned the price near big strikes three times this year.",
    ],
    "technicals": [
        "The 50-day moving average at {ma50} [has held|held] on every test since [May|the spring].",
        "[A daily|A weekly] close above {res} would [confirm|complete] the breakout; below {sup} the pattern fails.",
        "Momentum [indicators|oscillators] are [stretched|overbought|neutral], which argues for patience before adding.",
        "The trendline from the [spring|April] low comes in near {sup2}.",
        "{res2} is the next [resistance|level of interest|target] on the daily chart, where the measured move from the range also points.",
        "Volume profile shows a [thin|light] zone between {sup} and {sup2}; if that gives way the move could be fast.",
        "The 200-day at {ma200} is a long way down, a reminder of how extended the trend is.",
        "The hourly chart shows a series of higher lows, each one defended [a little earlier|with more size].",
        "The weekly chart is still making higher highs and higher lows.",
        "The last three pullbacks stopped at the 50-day average; a fourth test would be less reliable.",
        "A gap left open on the daily chart tends to get filled within weeks.",
        "Round numbers draw stop orders, which makes them better places to watch than to trade.",
    ],
    "risk": [
        "Size [stays|stays at] [half|two thirds of] normal until the range resolves.",
        "Stops go beyond the obvious levels; the market has [hunted|run] the round numbers [all week|twice this month].",
        "The daily loss limit was never close, which is what a quiet day should look like.",
        "Correlation between the gold and silver books [means|meant] the real risk was larger than the position sizes suggested.",
        "No position is held through a top-tier release unless the stop is [at|above] break-even.",
        "Exposure [is|was] [cut|trimmed] ahead of the event; the plan allows adding back once the first reaction is done.",
        "The risk report flagged nothing unusual: gross and net exposure inside limits, no concentration in one contract month.",
        "The weekly drawdown limit matters more than the daily one in a trending month.",
        "A stop that is too tight is a donation, not risk management.",
        "Position sizes are set from volatility, so they shrink when the market gets wild.",
        "Any trade over three lots needs a written reason before it goes on.",
        "The rule after two losing trades is a break, not a third trade.",
    ],
    "psychology": [
        "Felt [calm|focused|patient] [through|for] most of the session; the plan did the work.",
        "Caught the urge to [chase|buy the high|fade the move] and [sat on my hands|let it go|wrote it down instead].",
        "Energy was [low|flat] after lunch, so I [stopped trading|shut the screens] for an hour.",
        "A good day is one where I follow the rules, whatever the P&L says.",
        "Boredom is the [enemy|real risk] on days like this; most of my bad trades come from the urge to do something.",
        "Slept well and it showed: the decisions came easily and none of them felt rushed.",
        "The hardest part of a trend day is doing nothing once the position is on.",
        "Noticed that my worst entries come after I check the P&L; stopped looking until the close.",
        "Patience felt like laziness today, which is usually a sign that it was the right thing.",
        "Being right on the view and wrong on the timing still costs money; keep the ego out of it.",
        "A calm morning made the afternoon easier; routine matters more than I admit.",
    ],
    "macro": [
        "The data [calendar|flow] was [light|thin], and the market traded [headlines|flows|levels] rather than news.",
        "Growth data keep coming in soft enough to keep cuts in play, but not so weak as to [scare|worry] equity markets.",
        "Consumer spending is slowing [at the margin|gradually], most visibly at the lower end of the income scale.",
        "Inflation is [cooling|easing], but the services side is [sticky|slow to move], which keeps the Fed [cautious|patient].",
        "Europe [looks|still looks] weaker than the US, which keeps the euro heavy.",
        "China's recovery [remains|is] [uneven|patchy], with property still weighing on demand.",
        "Equities [shrugged off|ignored] the move in rates, and the risk mood stayed constructive.",
        "The labour market is cooling the way the Fed wants: fewer openings, not more layoffs.",
        "Manufacturing surveys remain below 50 on both sides of the Atlantic.",
        "Services activity has held up better than goods, which keeps inflation in services slow to fall.",
        "Household savings are running down, which limits how long consumption can outrun income.",
        "Credit conditions are tight but not tightening further, according to the lending surveys.",
        "Wage growth is easing toward a pace consistent with inflation near target.",
        "Small businesses report weaker hiring plans than at any time since 2020.",
    ],
    "geopolitics": [
        "Headline risk [stays|remains] [elevated|high], and gold keeps a [small|modest] premium for it.",
        "Shipping through the Red Sea is still disrupted, which matters more for oil than for metals.",
        "Political noise in Europe [faded|quieted] [for now|this week], and so did the haven bid.",
        "Sanctions policy [remains|is] the quiet driver behind official-sector buying.",
        "Elections in several large economies make this an unusually crowded year for political risk.",
        "Trade policy has become a source of volatility for industrial metals again.",
        "Sanctioned countries have every reason to hold reserves in a form that cannot be frozen.",
    ],
    "outlook": [
        "Our [base case|central scenario] [assumes|rests on] a gentle slowdown with the Fed easing [gradually|slowly].",
        "The path will not be [straight|smooth]: we expect at least one pullback of 5% before the target is reached.",
        "The main risk to the view is a [re-acceleration|rebound] in inflation that [delays|pushes out] cuts.",
        "We would [add|buy] on a pullback to {sup2} rather than chase strength.",
        "Positioning is [long|crowded] enough that a [disappointment|surprise] could produce a [sharp|fast] but [short|brief] shakeout.",
        "The structural story of official buying, fiscal deficits and a [slow|gradual] drift away from the dollar in reserves [remains|is] intact.",
        "Silver should outperform if [industrial demand|the solar build-out] holds up, but it will swing more in both directions.",
        "A [stronger|firmer] dollar is the main near-term headwind; [a weaker one|a softer dollar] the main tailwind.",
        "Volatility is likely to rise into the autumn as the election and the first cut come closer.",
        "We keep a core long and trade around it, adding on weakness and trimming into spikes.",
        "Seasonally the third quarter starts slowly and finishes strong, with Indian buying ahead of the festivals.",
        "The consensus has moved toward us, which makes the next leg harder rather than easier.",
        "We would not fight the trend on valuation grounds alone; gold has no earnings to disappoint.",
        "A shallow cutting cycle is enough: what matters is the direction of real rates, not their level.",
        "Our targets assume no recession; a hard landing would bring them forward.",
        "The view changes if the dollar breaks out above its spring highs.",
        "Silver is the higher-beta way to be right, and the higher-beta way to be wrong.",
        "We expect the range of outcomes to widen, so position sizes should come down, not up.",
    ],
    "process": [
        "Reviewed the trades against the plan at the close; [both|all] entries were at planned levels.",
        "The journal habit is paying off: patterns in my mistakes are easier to see [on paper|written down].",
        "[Screenshot|Chart] of the entry saved in the charts folder for the weekly review.",
        "Tomorrow's levels are [written|marked] before the close, so the morning starts with a plan rather than a feeling.",
        "Tagged each trade with its setup so the monthly statistics can separate breakouts from fades.",
        "The checklist before each trade: level, reason, stop, size, exit plan.",
        "Every losing trade gets one line in the journal explaining what I would change.",
        "Each evening the level map gets redrawn from the day's high, low and close.",
        "The weekly review compares planned trades with the ones actually taken.",
    ],
    "history": [
        "In the 2019 easing cycle gold rallied about 18% in the six months around the first cut.",
        "The 2011 peak came with real yields near zero; today they are above 2%, which makes this rally unusual.",
        "In 2006 and 2007 gold rose through the last months of a Fed pause, a pattern some desks expect again.",
        "The 1995 soft landing is the cleanest precedent for a shallow cutting cycle, and gold did little that year.",
        "After the 2013 taper tantrum it took gold two years to find a floor, and positioning then was far longer than now.",
        "In 2020 the metal peaked within weeks of the low in real yields.",
        "Every summer since 2019 has produced at least one 4% pullback in July or August.",
        "A ratio above 80 has historically marked good entry points for silver over a twelve-month horizon.",
        "Central bank buying in 2022 and 2023 was the strongest since the late 1960s.",
        "In 2008 silver fell almost twice as far as gold in the liquidation, a reminder of its beta.",
        "The 1970s are the usual analogy for fiscal excess, but the bond market today is far deeper.",
        "The first cut of a cycle has usually been a better time to own gold than the last hike.",
    ],
    "strategy": [
        "We prefer to own upside through options while implied volatility stays below realised.",
        "For allocators, we favour adding in three tranches rather than all at once.",
        "Gold has been the best diversifier in the quarters when both bonds and equities fell.",
        "In euro terms the case is stronger still, since the ECB has already started to cut.",
        "We would hedge the silver leg with copper only for accounts that cannot carry the volatility.",
        "Miners offer leverage to the price but have not delivered it, so we stay with the metal.",
        "The roll cost on futures is worth tracking for longer holding periods.",
        "Selling calls against core holdings makes sense only when volatility spikes.",
        "We keep stops wide on strategic positions and tight on tactical ones.",
        "Accounts that cannot hold futures can use the physically backed funds at a small cost.",
        "We size the silver trades at half the gold notional to match the risk.",
    ],
    "demand": [
        "Jewellery demand is the part that suffers at record prices, and it has.",
        "Technology demand for gold is small but steady, mostly electronics.",
        "Chinese insurers were allowed to buy gold, a small but symbolic step.",
        "Western investors are the missing buyer: ETF holdings are well below the 2020 peak.",
        "Industrial uses now take more than half of silver demand, led by photovoltaics.",
        "Thrifting in solar cells cuts silver use per panel, but installations keep rising faster.",
        "Electric vehicles use more silver than conventional cars, a slow but steady addition.",
        "Demand for gold bars in Japan picks up whenever the yen weakens.",
    ],
    "fiscal": [
        "US interest costs now exceed defence spending, a milestone the bond market has noticed.",
        "Treasury supply is heavy, and every refunding announcement has become a market event.",
        "Deficits of this size outside a recession are new, and gold is one of the few assets that gains from them.",
        "The debate about fiscal dominance has moved from the fringes to the mainstream.",
        "More bill issuance keeps money-market rates high for longer.",
    ],
}

# Sentence patterns that combine parts, for when a topic's table has been used
# up in a document: "{opener}, {subject} {move} {target}{tail}." gives "Into
# the London fix, the metal pushed up to 2,675 on thin volume." A part named
# "move" is looked up as "move_up", "move_down" or "move_flat" by the day's
# direction when those exist. Parts are drawn without repeats too.
PATTERNS: dict[str, tuple[str, dict[str, list[str]]]] = {
    "session": ("{opener}, {subject} {move} {target}{tail}.", dict(
        opener=["In Asia", "Through the Shanghai session", "Before London opened", "Into the London fix",
                "After the morning fix", "Around the European lunch hour", "As New York came in",
                "In the first hour of New York", "Through the New York lunch hour", "After the COMEX close",
                "Late in the afternoon", "Into the settlement", "Overnight"],
        subject=["gold", "the metal", "spot gold", "the front-month contract", "bullion"],
        move_up=["pushed up to", "ground higher toward", "pressed against", "lifted to", "squeezed up to", "rallied into"],
        move_down=["slipped to", "eased back toward", "dropped through", "sagged to", "retreated to"],
        move_flat=["hovered near", "chopped around", "sat close to", "circled"],
        target_up=["{res}", "{res2}", "the {res} handle"],
        target_down=["{sup}", "{sup2}", "the {sup} handle"],
        target_flat=["{gold}", "{sup}", "{res}"],
        tail=["", " on thin volume", " before the offers reappeared", " as the dollar [firmed|softened]",
              " with silver lagging", " with silver in tow", " and held there", " without much conviction",
              " while yields [rose|fell]", ", and the bids under it looked solid", " on a burst of futures selling",
              " on steady physical buying"],
    )),
    "silver_moves": ("{opener} silver {move} {target}{tail}.", dict(
        opener=["In Asia", "On the COMEX open", "Through the London morning", "After the fix", "Into the close",
                "Late in the day", "Overnight", "As copper turned", "Once the data were out"],
        move_up=["bounced to", "pushed up to", "squeezed toward", "reclaimed"],
        move_down=["slid to", "broke down toward", "leaked back to", "dropped to"],
        move_flat=["hovered around", "sat near", "traded either side of"],
        target_up=["{s_res}", "{silver}"], target_down=["{s_sup}", "{silver}"], target_flat=["{silver}", "{s_sup}"],
        tail=["", " with the ratio at {ratio}", " on heavy volume", " as copper [firmed|slipped]",
              " while gold [lagged|led]", " in a thin market", " before the offers came back"],
    )),
    "fx_moves": ("{subject} {move}, {effect}.", dict(
        subject=["The dollar index", "Dollar-yen", "Euro-dollar", "The offshore yuan", "Sterling", "The Swiss franc",
                 "The Australian dollar"],
        move=["[firmed|softened] into the European close", "[drifted|edged] [higher|lower] after the data",
              "moved less than a quarter of a percent", "chopped in a narrow band", "jumped on the open and then settled"],
        effect=["which did little for gold either way", "and gold [followed|ignored] it",
                "so the metal's move in other currencies was [smaller|larger]",
                "which is worth watching for the [Asian|European] buyers", "and the desk kept one eye on it all day",
                "a reminder that the dollar still sets the tone on quiet days"],
    )),
    "rates_moves": ("{subject} {move} {bp} bp {when}, {effect}.", dict(
        subject=["The 2-year yield", "The 10-year yield", "The 30-year yield", "The real 10-year yield",
                 "The 5-year breakeven", "The December fed funds contract"],
        move=["rose", "fell", "moved", "slipped", "climbed"],
        when=["on the day", "after the data", "in the first hour of New York", "into the close", "over the session",
              "by the London close"],
        effect=["and gold [took it in its stride|barely reacted]", "which [helped|hurt] the metal at the margin",
                "a move the desk reads as noise", "and the rates traders called it positioning",
                "enough to shift the rate-cut odds a little", "with little follow-through in metals"],
    )),
    "flow_reports": ("{source} {verb} {claim}.", dict(
        source=["The weekly positioning report", "Exchange data", "The ETF tallies", "Our prime broker's flow summary",
                "Dealer chatter", "The Swiss customs figures", "The options clearing data", "The bullion banks' morning calls"],
        verb=["showed", "pointed to", "suggested", "confirmed", "hinted at"],
        claim=["fresh longs rather than short covering", "a modest rise in open interest", "steady selling by Western funds",
               "buying concentrated in the Asian session", "producers adding to forward sales", "a pick-up in call buying",
               "no change in the big picture", "macro funds trimming into strength", "more metal heading to Asian vaults",
               "retail accounts taking profits"],
    )),
    "street_physical": ("{who} {verb} {what}{tail}.", dict(
        who=["Jewellers in Chennai", "Dealers in Dubai", "Coin shops in Munich", "Hong Kong traders", "The Swiss refiners",
             "Buyers in Istanbul", "Singapore vault operators", "Wholesalers in Bangkok"],
        verb=["reported", "saw", "described", "talked about"],
        what=["[slower|quieter] walk-in business", "[strong|steady] bar demand on dips", "customers selling old jewellery back",
              "wider discounts to the official price", "a busy week for small bars", "buyers waiting for a pullback",
              "[more|fewer] enquiries from institutions"],
        tail=["", " as prices [rose|fell]", " this week", " at these levels", ", according to our contacts"],
    )),
    "miners": ("{who} {what}.", dict(
        who=["The mid-tier producers", "The senior miners", "Royalty companies", "Silver miners", "The South African producers",
             "Australian gold miners", "Junior explorers"],
        what=["[lagged|outpaced] bullion again", "kept their hedge books small", "[raised|cut] their cost guidance for the year",
              "are spending more on sustaining capital than planned", "trade at a discount to net asset value",
              "[attracted|lost] generalist money on the day", "face higher energy and labour bills"],
    )),
    "vol_moves": ("{subject} {what}.", dict(
        subject=["One-week implied volatility", "The 25-delta risk reversal", "Open interest in the {res} calls",
                 "Demand for {sup} puts", "The term structure of volatility", "Silver implied volatility", "Weekly options"],
        what=["[rose|fell] into the release", "hardly changed despite the swing in price",
              "[points to|suggests] a market hedged for a bigger move", "stayed elevated after the data",
              "was the busiest line on the screen", "[favoured|tilted toward] the upside"],
    )),
    "level_map": ("{above}; {below}.", dict(
        above=["Above {res}, the next stop is {res2}", "Above {res} there is little in the way until {res2}",
               "A break of {res} would squeeze the late shorts", "{res} capped the market [twice|three times] this week"],
        below=["below {sup}, the bids thin out quickly", "below {sup}, {sup2} comes into view",
               "a loss of {sup} would leave the day's longs offside", "{sup} is where the dip buyers have shown up"],
    )),
    "rules": ("{rule}, {why}.", dict(
        rule=["Position size stays small", "The stop stays where it is", "No adding to losers", "Half size ahead of the data",
              "One trade at a time", "No new risk after three in the afternoon", "Profits get banked before the weekend",
              "Overnight risk stays capped", "No trading in the first five minutes after a release",
              "Limit orders only in the thin hours", "The runner keeps its stop at entry", "Silver size stays at half the gold size"],
        why=["because the range is too narrow to give the trade room", "since the next catalyst is only hours away",
             "as the book already carries enough gold beta", "because the week's P&L is worth protecting",
             "since liquidity will be thin", "because the plan says so and the plan is the job"],
    )),
    "mind": ("{when}, {feel}; {did}.", dict(
        when=["In the first hour", "Around the London fix", "After the data", "Late in the session", "At lunch",
              "Before the open", "After the second trade"],
        feel=["I noticed some impatience", "the focus was good", "I felt the pull to do something", "my attention drifted",
              "the fear of missing out showed up", "I felt relaxed", "frustration crept in"],
        did=["a walk round the block helped", "I wrote it down and moved on", "the checklist brought me back",
             "I cut the screen count to two", "I let the position work", "I reread the plan", "no trade came of it"],
    )),
    "data_points": ("{release} {result}, {effect}.", dict(
        release=["Mortgage applications", "The Empire State survey", "Import prices", "Wholesale inventories", "Consumer credit",
                 "The Chicago PMI", "Consumer confidence", "Durable goods orders", "The Kansas City Fed survey",
                 "The four-week average of claims"],
        result=["came in [above|below] expectations", "printed in line", "surprised [to the upside|to the downside]",
                "hardly moved the market", "saw revisions [up|down]"],
        effect=["but metals took little notice", "and the dollar [firmed|eased] briefly",
                "which added to the [soft|firm] picture of the economy", "a second-tier number the market mostly ignored",
                "and yields ticked [up|down]"],
    )),
    "views": ("{claim}{qualifier}.", dict(
        claim=["We see the balance of risks tilted to the upside", "We expect the dollar to soften as the Fed starts to cut",
               "We think real yields have peaked for the cycle", "We expect official buying to stay steady at these prices",
               "We see physical demand as a floor rather than a driver", "We expect silver to lag until industrial demand improves",
               "We think positioning is a short-term risk, not a reason to sell",
               "We see the ratio as the cleanest relative-value trade", "We expect the range to widen",
               "We think the market underprices a faster cutting cycle", "We see Western investors returning late in the move",
               "We expect mine supply to stay flat", "We think the miners will keep lagging the metal",
               "We see the yen as the key cross to watch"],
        qualifier=[" over the next quarter", " for the rest of the year", " unless the data turn sharply",
                   ", though the timing is uncertain", ", with the usual summer volatility", ", barring a shock"],
    )),
    "upside_ifs": ("{condition}, {outcome}.", dict(
        condition=["If the Fed cuts in September and signals more", "If the labour market cracks", "If ETF buyers return",
                   "If real yields fall another 50 bp", "If the dollar rolls over", "If official buying picks up again",
                   "If the yen keeps strengthening", "If the core inflation prints stay soft"],
        outcome=["gold should test {res2} within weeks", "we would expect a fast move toward {res2}",
                 "we would add to the core long", "the old highs come back into play", "the call spreads pay out first"],
    )),
    "downside_ifs": ("{condition}, {outcome}.", dict(
        condition=["If inflation stalls above 3%", "If the dollar breaks higher", "If official buying slows",
                   "If the Fed pushes the first cut into 2025", "If real yields climb back toward their highs",
                   "If Asian buyers stay away at these prices", "If positioning gets washed out in a liquidation"],
        outcome=["the metal likely retests {sup2}", "we would cut the target rather than fight it",
                 "the range holds and carry costs dominate", "we would expect a quick drop toward {sup2}",
                 "the dip is one to buy rather than to fear"],
    )),
    "risk_notes": ("{metric} {state}{tail}.", dict(
        metric=["Gross exposure", "Net delta", "The silver book", "Overnight risk", "The options book", "Value at risk",
                "The drawdown from the month's high", "Margin usage"],
        state=["stayed well inside limits", "ran at about half the cap", "was cut by a third", "was flat by the close",
               "rose with the position", "looked larger than it was because of correlation", "was checked twice by the risk desk"],
        tail=["", " today", " into the close", " after the data"],
    )),
    "voices": ("{voice} said {claim}.", dict(
        voice=["One of the sales traders", "A broker in Singapore", "The Zurich desk", "A client in Geneva",
               "The London dealer we speak to most", "An old colleague at a Swiss bank", "Our futures broker",
               "A bullion banker in Hong Kong", "The vault manager", "One of the macro clients"],
        claim=["the real money is waiting for a dip before adding", "the move looked like short covering to him",
               "Asian buyers would return below the round number", "producers were quietly selling forward",
               "there was no sign of panic in the physical market", "the options market was too complacent",
               "volumes in kilobars were the highest in weeks", "the fast money was already flat",
               "the dollar was the only thing that mattered this week", "central bank orders were resting lower down",
               "silver would need copper to turn before it could rally", "the rally had further to run"],
    )),
}

# Where a topic turns once its table is used up in a document.
FALLBACK = {
    "gold_up": ("session", "level_map"), "gold_down": ("session", "level_map"), "gold_flat": ("session", "level_map"),
    "silver": ("silver_moves",), "dollar": ("fx_moves",), "rates": ("rates_moves", "upside_ifs"),
    "flows": ("flow_reports",), "physical": ("street_physical",), "official": ("street_physical", "views"),
    "supply": ("miners",), "options": ("vol_moves",), "technicals": ("level_map", "session"),
    "risk": ("rules", "risk_notes"), "psychology": ("mind",), "process": ("mind", "rules"),
    "macro": ("data_points", "downside_ifs"), "geopolitics": ("views", "downside_ifs"),
    "outlook": ("views", "upside_ifs", "downside_ifs"),
    "history": ("views", "upside_ifs"), "strategy": ("views", "downside_ifs"), "demand": ("street_physical",),
    "fiscal": ("rates_moves", "downside_ifs"),
}

WATCH = ["Dollar-yen and the Japanese finance ministry's tone", "The 10-year yield against {y10}",
         "Silver's {s_sup} floor", "ETF holdings for a change in the Western flow",
         "The onshore premium in China", "Fed speakers after the blackout ends",
         "Open interest on any break of {res}", "The ratio around {ratio}", "Copper, for silver's sake",
         "Option expiries near the {res} strike", "Indian import data", "The weekly positioning report"]

LEVEL_NOTES = {
    "res2": ["measured move target", "top of the weekly channel", "prior swing high"],
    "res": ["the level to beat", "the week's high", "big option strike"],
    "pivot": ["close", "pivot", "settlement"],
    "sup": ["first support", "breakout level", "overnight low"],
    "sup2": ["trendline support", "the buyers' line", "gap fill"],
    "ma50": ["50-day moving average", "medium-term trend", "where dip buyers appeared in June"],
}


class Slots(dict):
    """Document figures, plus numbers drawn fresh for each use."""

    def __init__(self, figs: dict, rng: random.Random):
        super().__init__(figs)
        self.rng = rng

    def __missing__(self, key: str) -> str:
        r = self.rng
        fresh = {
            "bp": lambda: str(r.randint(2, 9)),
            "pts": lambda: str(r.randint(6, 28)),
            "mult": lambda: r.choice(["1.5", "1.8", "two", "2.5"]),
            "iv": lambda: f"{r.uniform(13, 19):.1f}",
            "cuts": lambda: r.choice(["two", "two and a half", "three"]),
        }
        return fresh[key]()


CHOICE = re.compile(r"\[([^\[\]|]*(?:\|[^\[\]|]*)+)\]")


def realise(template: str, figs: dict, rng: random.Random) -> str:
    text = CHOICE.sub(lambda m: rng.choice(m.group(1).split("|")), template)
    return text.format_map(Slots(figs, rng))


# --- the writer ----------------------------------------------------------------

@dataclasses.dataclass
class Section:
    heading: str
    topics: tuple[str, ...]
    items: tuple[str, ...] = ()  # facts, "!" verbatim blocks, "@" generated blocks
    grow: bool = True            # takes commentary until the document is long enough
    level: int = 2


@dataclasses.dataclass
class Doc:
    path: str      # relative to the archive root
    day: str
    words: int     # length to reach
    title: str
    bias: str
    sections: list[Section]
    header: str = "report"  # "journal", "report" or "short" (gold, silver and DXY only)


class Deck:
    """Items drawn in a shuffled order, each once, then reshuffled."""

    def __init__(self, items: list[str], rng: random.Random):
        self.items, self.rng, self.left, self.rounds = list(items), rng, [], 0

    def draw(self) -> str:
        if not self.left:
            self.left = list(self.items)
            self.rng.shuffle(self.left)
            self.rounds += 1
        return self.left.pop()

    def used_up(self) -> bool:
        return self.rounds > 0 and not self.left


class Writer:
    """Draws the sentences of one document, avoiding repeats while it can."""

    def __init__(self, figs: dict, rng: random.Random):
        self.figs = figs
        self.rng = rng
        self.decks: dict[str, Deck] = {}

    def deck(self, key: str, items: list[str]) -> Deck:
        if key not in self.decks:
            self.decks[key] = Deck(items, self.rng)
        return self.decks[key]

    def way(self) -> str:
        c = self.figs["change"]
        return "up" if c > 0.004 else "down" if c < -0.004 else "flat"

    def sentence(self, topic: str) -> str:
        if topic == "tape":
            topic = "gold_" + self.way()
        if topic in PATTERNS:
            return self.combine(topic)
        pool = self.deck(topic, POOLS[topic])
        if pool.used_up():
            return self.combine(self.fresh_pattern(FALLBACK[topic]))
        return realise(pool.draw(), self.figs, self.rng)

    def fresh_pattern(self, names: tuple[str, ...]) -> str:
        """The first pattern whose leading part still has unused choices, else any."""
        for name in names:
            pattern, parts = PATTERNS[name]
            lead = re.search(r"\{(\w+)\}", pattern).group(1)
            key = lead if lead in parts else f"{lead}_{self.way()}"
            deck = self.decks.get(f"{name}.{key}")
            if deck is None or not deck.used_up():
                return name
        return self.rng.choice(names)

    def combine(self, name: str) -> str:
        pattern, parts = PATTERNS[name]
        chosen = {}
        for part in re.findall(r"\{(\w+)\}", pattern):
            key = f"{part}_{self.way()}" if f"{part}_{self.way()}" in parts else part
            if key not in parts:
                continue  # a figure or a fresh number, filled below
            chosen[part] = realise(self.deck(f"{name}.{key}", parts[key]).draw(), self.figs, self.rng)
        text = pattern.format_map(Slots({**self.figs, **chosen}, self.rng))
        return text[0].upper() + text[1:]

    def paragraph(self, topics: tuple[str, ...], fact: str | None = None) -> str:
        r = self.rng
        if fact is not None:
            before, after = r.choice([0, 0, 1, 1, 2]), r.choice([0, 1, 1, 2])
        else:
            before, after = r.choice([1, 2, 2, 3, 3, 3, 4, 5]), 0
        picks = [r.choice(topics) for _ in range(before + after)]
        sentences = [self.sentence(t) for t in picks]
        if fact is not None:
            sentences.insert(before, fact)
        return " ".join(sentences)

    def block(self, directive: str) -> str:
        name, _, arg = directive[1:].partition(":")
        return getattr(self, "block_" + name)(arg)

    def block_levels(self, _: str) -> str:
        f, r = self.figs, self.rng
        rows = [("res2", f["res2"]), ("res", f["res"]), ("pivot", f["gold"]), ("sup", f["sup"]),
                ("sup2", f["sup2"]), ("ma50", f["ma50"])]
        lines = ["| Level | Note |", "|---|---|"]
        lines += [f"| {value} | {r.choice(LEVEL_NOTES[key])} |" for key, value in rows]
        return "\n".join(lines)

    def block_watch(self, count: str) -> str:
        items = self.rng.sample(WATCH, int(count or 4))
        return "\n".join("- " + realise(item, self.figs, self.rng) for item in items)

    def block_session_stats(self, _: str) -> str:
        f, r = self.figs, self.rng
        rows = ["| | Open | High | Low | Close |", "|---|---|---|---|---|"]
        for name, close in (("Gold", f["gold_v"]), ("Silver", f["silver_v"])):
            moved = close / (1 + f["change"])
            lo, hi = sorted((moved, close))
            width = close * r.uniform(0.002, 0.006)
            fmt = "{:,.2f}"
            rows.append(f"| {name} | {fmt.format(moved)} | {fmt.format(hi + width)} | "
                        f"{fmt.format(lo - width)} | {fmt.format(close)} |")
        return "\n".join(rows)

    def block_week(self, span: str) -> str:
        first, last = span.split("..")
        days = [d for d in sorted(JULY) if first <= d <= last]
        lines = []
        for d in days:
            g = figures(d)
            lines.append(f"- {d}: gold ${g['gold']} ({g['change'] * 100:+.1f}%), silver ${g['silver']}, "
                         f"ratio {g['ratio']}, 10Y {g['y10']}")
        return "\n".join(lines)

    def block_cross_asset(self, span: str) -> str:
        first, last = span.split("..")
        a, b = JULY[first], JULY[last]
        names = ["Gold", "Silver", "DXY", "VIX", "US 10-year"]
        lines = ["| Market | Start | End | Change |", "|---|---|---|---|"]
        for i, name in enumerate(names):
            if i == 4:
                lines.append(f"| {name} | {a[i]:.2f}% | {b[i]:.2f}% | {(b[i] - a[i]) * 100:+.0f} bp |")
            else:
                lines.append(f"| {name} | {a[i]:,.2f} | {b[i]:,.2f} | {(b[i] / a[i] - 1) * 100:+.1f}% |")
        return "\n".join(lines)


def render_section(section: Section, writer: Writer) -> list[str]:
    """The section's blocks in order: facts wrapped in commentary, verbatim and generated blocks."""
    blocks = []
    for item in section.items:
        if item.startswith("!"):
            blocks.append(item[1:])
        elif item.startswith("@"):
            blocks.append(writer.block(item))
        else:
            blocks.append(writer.paragraph(section.topics, item))
    if not blocks:
        blocks.append(writer.paragraph(section.topics))
    return blocks


def header_lines(doc: Doc, figs: dict) -> list[str]:
    if doc.header == "journal":
        return [f"# {doc.title}", "", "**Snapshot at the close.** " + snapshot(figs), f"Bias: {doc.bias}", ""]
    if doc.header == "short":
        line = f"Gold: ${figs['gold']} | Silver: ${figs['silver']} | DXY: {figs['dxy']}"
        return [f"# {doc.title}", "", line, f"Bias: {doc.bias}", ""]
    return [f"# {doc.title}", "", snapshot(figs), f"Bias: {doc.bias}", ""]


def assemble(head: list[str], bodies: list[tuple[Section, list[str]]]) -> str:
    lines = list(head)
    for section, blocks in bodies:
        lines += ["#" * section.level + " " + section.heading, ""]
        for block in blocks:
            lines += [block, ""]
    return "\n".join(lines)


def compose(doc: Doc, rng: random.Random) -> str:
    """Writes the plan, then adds commentary to growing sections up to the target length."""
    figs = figures(doc.day)
    writer = Writer(figs, rng)
    head = header_lines(doc, figs)
    bodies = [(s, render_section(s, writer)) for s in doc.sections]
    growing = [i for i, s in enumerate(doc.sections) if s.grow]
    count = word_count(assemble(head, bodies))
    turn: list[int] = []
    while count < doc.words:
        if not turn:  # every growing section gets one paragraph per round
            turn = rng.sample(growing, len(growing))
        section, blocks = bodies[turn.pop()]
        para = writer.paragraph(section.topics)
        if count + word_count(para) > MAX_WORDS - 20:
            break
        blocks.insert(rng.randint(0, len(blocks)), para)
        count += word_count(para)
    return assemble(head, bodies)


def write(root: pathlib.Path, docs: list[Doc]) -> list[pathlib.Path]:
    """Writes the documents under `root`, in order, from one seeded generator; returns their paths."""
    rng = random.Random(SEED)
    written = []
    for doc in docs:
        target = root / doc.path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(compose(doc, rng), encoding="utf-8")
        written.append(target)
    return written


def weekday_title(day: str) -> str:
    return dt.date.fromisoformat(day).strftime("%A %-d %B %Y")
