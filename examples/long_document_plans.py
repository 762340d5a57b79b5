"""The plans of the long evaluation documents: sections, their topics and facts.

A plain string in a section's items is a fact, set inside a paragraph of
commentary on the section's topics; "!" starts a block written as it stands
(a list or a table, facts included); "@" names a generated block (levels
table, watch list, week of closes, cross-asset table). Facts are unique to
their document except these, written into several on purpose:
- "June CPI fell 0.1% on the month, the first negative print since May 2020":
  the 11 July journal and the 12 July rundown;
- "India's budget cut the gold import duty to 6% from 15%": the 23 July brief,
  the 26 July rundown and the July review;
- "Copper fell for the ninth straight session": the 24 July journal and the
  26 July rundown.
"""
from __future__ import annotations

from long_documents import Doc, Section, weekday_title

S = Section


def journal(day: str, words: int, bias: str, *sections: Section) -> Doc:
    return Doc(f"{day}_Journal.md", day, words, f"Daily Journal: {weekday_title(day)}", bias, list(sections),
               header="journal")


def report(name: str, day: str, words: int, title: str, bias: str, *sections: Section, header: str = "report") -> Doc:
    return Doc(f"reports/{name}", day, words, title, bias, list(sections), header=header)


JOURNALS = [
    journal(
        "2024-07-01", 1000, "Bearish",
        S("Summary", ("tape",), ("Quarter-end rebalancing by pension funds weighed on gold through the first hour of London.",), grow=False),
        S("Market Context", ("session", "tape", "dollar"), (
            "The ISM manufacturing index slipped to 48.5, a third month below 50.",
            "Ravi Menon at Sable Street Securities said two Gulf sovereign accounts were selling into the Asian open.",
        )),
        S("Key Levels", (), ("@levels",), grow=False),
        S("Trades", ("tape", "risk"), (
            "Sold six lots of August gold at 2,624.50 on the rejection of Friday's high, with a stop at 2,633.00.",
            "Covered the short at 2,606.80, a gain of 17.7 points on each of the six lots.",
            "Stopped out of the long silver, short gold spread when the ratio touched 77.1.",
        )),
        S("Silver and Copper", ("silver",), (
            "Copper opened the quarter with a 2% drop on weak Chinese factory data, and silver followed it down.",)),
        S("Reserve News", ("official",), (
            "The National Bank of Poland disclosed a 19-tonne addition to its reserves for the second quarter.",
            "A rumoured 20-tonne sale by a Gulf fund in Zurich turned out to be a swap rather than a sale.",
        )),
        S("Lessons", ("psychology", "process"), (
            "Rule for quarter turns: the first morning of a new quarter is rebalancing noise, so trade half size until New York opens.",
            "Mistake: tightened the stop on the short from 2,633.00 to 2,628.50 too early and was nearly taken out.",
        )),
        S("Tomorrow", (), ("!- Powell and Lagarde share the panel at the Sintra forum tomorrow morning.\n"
                           "- JOLTS openings at 10:00.\n- Keep the stop discipline: no adds against the trend.",), grow=False),
    ),
    journal(
        "2024-07-02", 1150, "Bearish",
        S("Summary", ("tape",), (
            "Powell told the Sintra panel that the disinflation path had resumed, and gold spiked 14 dollars before fading.",), grow=False),
        S("Market Context", ("session", "rates", "dollar")),
        S("Data", ("macro", "rates"), ("JOLTS openings came in at 8.14 million against 7.95 million expected.",), level=3),
        S("Physical", ("physical",), ("The Shanghai premium collapsed to 3 dollars, the lowest since January.",), level=3),
        S("Trades", ("tape", "risk"), (
            "Bought three lots at 2,589.30 at the bottom of last Thursday's range, stop at 2,578.00.",
            "Sold them at 2,601.10 on the bounce, 11.8 points a lot.",
        )),
        S("Desk Talk", ("voices", "options"), (
            "Hannah Okafor on the options desk flagged heavy buying of the 2,700 August calls, roughly 4,000 contracts.",)),
        S("Risk", ("risk",), (
            "Oskar Lindqvist, our risk manager, cut my daily loss limit to 15,000 dollars after last week's drawdown.",)),
        S("Reading", ("supply",), (
            "Read the Corvane Mining production update: all-in sustaining costs rose to 1,412 dollars an ounce.",)),
        S("Lessons", ("psychology", "process"), (
            "Lesson: when the chair speaks on a forum panel rather than at a press conference, the first move fades faster.",)),
    ),
    journal(
        "2024-07-03", 1350, "Bullish",
        S("Summary", ("tape",), ("ISM services dropped to 48.8, the second contraction reading this year.",), grow=False),
        S("Market Context", ("session", "tape", "macro")),
        S("Data", ("macro",), ("ADP showed 150,000 private jobs, below the 160,000 forecast.",), level=3),
        S("Holiday Trading", ("tape", "risk"), (
            "The early close before Independence Day thinned liquidity; the gold book was half staffed by noon.",), level=3),
        S("Trades", ("tape", "risk"), (
            "Long 8 lots from 2,611.40 on the reclaim of Monday's low; trailed the stop to 2,625.00.",
            "Took partial profit at 2,638.00; the remaining four lots ride into Friday's payrolls.",
            "Mistake: chased a second leg at 2,634 without a level and scratched it for a loss of 1.2 points.",
        )),
        S("Silver", ("silver", "supply"), (
            "A strike at the Peñasco refinery in Sonora halted doré shipments for a third day.",
            "Silver outperformed with a 2.8% gain; the ratio fell to 76.2.",
        )),
        S("Desk Talk", ("voices", "options"), (
            "Priya Raman's volatility model at Kestrel Advisors put the payrolls straddle at 31 dollars.",)),
        S("Lessons", ("psychology", "process"), (
            "Holding a runner over a holiday is fine only when the stop is already above entry.",)),
    ),
    journal(
        "2024-07-05", 1500, "Bullish",
        S("Summary", ("tape",), (
            "Nonfarm payrolls rose 206,000 but the two prior months were revised down by 111,000.",), grow=False),
        S("Market Context", ("session", "tape", "macro"), (
            "Unemployment ticked up to 4.1%, the highest since November 2021.",
            "Average hourly earnings slowed to 3.9% year on year.",
        )),
        S("Rates and the Dollar", ("rates", "dollar"), ("Fed funds futures moved to price 62 bp of easing by December.",)),
        S("Key Levels", (), ("@levels",), grow=False),
        S("Trades", ("tape", "risk"), ("Closed the four-lot runner from 2,611.40 at 2,662.20 for 50.8 points.",)),
        S("Flows", ("flows", "options"), (
            "A block of 2,500 December contracts went through at 2,688.10 just after the release.",
            "Ilse Varga, Meridian Capital's head of metals, called the revisions the real headline and said her book added to longs above 2,650.",
        )),
        S("Official Sector", ("official", "physical"), (
            "The Reserve Bank of India took delivery of 8.7 tonnes this week, according to a bullion banker in Mumbai.",)),
        S("Week in Review", ("process", "psychology"), ("Weekly P&L: plus 41,300 dollars, the best week since March.",)),
        S("Lessons", ("psychology",), ("Revisions mattered more than the headline; read the whole release before the first click.",)),
        S("Weekend", (), ("!- Weekend reading: the Halvorsen Bank note on reserve diversification by Gulf states.\n"
                          "- Update the level map for the new range.\n- Rest.",), grow=False),
    ),
    journal(
        "2024-07-09", 1700, "Neutral",
        S("Summary", ("tape",), (
            "Powell told the Senate Banking Committee that the labour market is no longer a source of inflation pressure.",), grow=False),
        S("Market Context", ("session", "tape")),
        S("Testimony", ("rates", "tape"), (
            "Questions on bank capital took up most of the second hour, and metals went to sleep.",), level=3),
        S("Rates", ("rates",), (
            "The 3-year auction tailed by 0.8 bp but nobody cared.",
            "Tomasz Brenner, the rates strategist at Halvorsen Bank, thinks the 10-year settles between 4.15% and 4.30% into September.",
        ), level=3),
        S("Trades", ("tape", "risk"), ("Faded the spike to 2,661.70 with two lots and covered at 2,649.40.",)),
        S("Physical Market", ("physical", "voices"), (
            "Gold lease rates jumped to 4.6% for one month as the London vaults tightened.",
            "Lena Hartmann at the Vienna refinery says kilobar demand from Swiss private banks is double last July.",
        )),
        S("Silver", ("silver", "supply"), ("Altamira Silver guided output 9% lower after flooding at its Zacatecas mine.",)),
        S("Decisions", ("risk",), ("Desk decision: no new longs above 2,660 until CPI on Thursday.",)),
        S("Lessons", ("psychology", "process"), (
            "Testimony days move in the first ten minutes and then drift; no point staring at the screen for three hours.",
            "Sleep was poor, six hours, and it showed in the afternoon.",
        )),
    ),
    journal(
        "2024-07-10", 1900, "Bullish",
        S("Summary", ("tape",), (
            "Day two of testimony, in the House: Powell repeated that he will not wait for inflation to reach 2% before cutting.",), grow=False),
        S("Market Context", ("session", "tape", "dollar")),
        S("Rates", ("rates",), ("The 10-year auction stopped through by 2.5 bp with a bid-to-cover of 2.67.",)),
        S("Session Figures", (), ("@session_stats",), grow=False),
        S("Trades", ("tape", "risk"), (
            "Cut exposure to three lots ahead of CPI; the book is long from 2,644.50 with a stop at 2,631.00.",
            "Mistake: moved the stop to break-even too early on the morning trade and got wicked out by 40 cents.",
        )),
        S("Options", ("options",), ("Hannah Okafor rolled the August 2,700 calls into September 2,750 calls.",)),
        S("Official Sector", ("official",), (
            "The Czech National Bank confirmed it added 2.1 tonnes in June, its 16th straight month of buying.",)),
        S("Silver", ("silver",), (
            "Silver volume on COMEX hit 112,000 contracts, 40% above the 20-day average.",
            "The May low in the ratio at 73.9 is the target if CPI cooperates.",
        )),
        S("Desk Talk", ("voices", "flows"), (
            "Bramblewood Macro told us they are liquidating a 400,000-ounce long over the summer.",)),
        S("Plan for CPI", (), ("!- Core above 0.2%: sell 2,680 with a stop at 2,695.\n"
                               "- Core at or below 0.1%: buy the first pullback toward 2,683.\n"
                               "- In line: keep the three lots and do nothing for the first 15 minutes.",), grow=False),
        S("Lessons", ("psychology", "process"), ("Writing the CPI plan the night before removes half the stress.",)),
    ),
    journal(
        "2024-07-11", 2100, "Bullish",
        S("Summary", ("tape",), (
            "June CPI fell 0.1% on the month, the first negative print since May 2020; core rose 0.1%.",), grow=False),
        S("Market Context", ("session", "tape"), ("Gold jumped 38 dollars in four minutes and broke 2,700 for the first time.",)),
        S("The Release", ("macro", "rates"), (
            "Shelter inflation slowed to 0.2%, the smallest rise in almost three years.",
            "Two-year yields dropped 11 bp to 4.51%.",
        ), level=3),
        S("Currencies", ("dollar",), (
            "The euro jumped to 1.0870 and the yen strengthened by four big figures on suspected intervention.",), level=3),
        S("Trades", ("tape", "risk"), (
            "Added two lots at 2,683.60 on the first pullback, exactly as planned.",
            "Closed half at 2,702.90 and left a runner with a stop at 2,680.00.",
        )),
        S("Flows", ("flows", "voices"), (
            "Marcus Feld of Northgate Futures reported that a single account bought 6,000 lots of September gold in the hour after the release.",)),
        S("Silver", ("silver",), ("Silver lagged: the ratio held at 75.1 because industrial names sold off.",)),
        S("Risk", ("risk",), ("The book touched a 70,000-dollar intraday gain, the highest this year.",)),
        S("Lessons", ("psychology", "process"), ("The plan worked because it was written down; the trade was boring and correct.",)),
        S("Tomorrow", (), ("!- PPI and the first of the bank earnings.", "@watch:3"), grow=False),
    ),
    journal(
        "2024-07-16", 2400, "Bullish",
        S("Summary", ("tape",), ("Gold printed a record 2,751.40 in the last hour of New York.",), grow=False),
        S("Market Context", ("session", "tape", "macro"), (
            "Retail sales were flat against a 0.3% drop expected, and control-group sales jumped 0.9%.",)),
        S("The Fed", ("rates",), (
            "Powell said on Monday at the Economic Club of Washington that the recent inflation readings add somewhat to confidence.",)),
        S("Key Levels", (), ("@levels",), grow=False),
        S("Trades", ("tape", "risk"), (
            "Bought four lots at 2,718.20 on the London open; stop at 2,705.00.",
            "Sold them at 2,744.90 into the record, 26.7 points on each lot.",
        )),
        S("Flows", ("flows",), ("Gold ETF holdings rose by 11.2 tonnes, the largest single-day inflow since April 2022.",)),
        S("Desk Talk", ("voices", "supply"), (
            "Andile Mokoena at the Johannesburg desk said South African miners were hedging 2025 output above 2,700.",)),
        S("Silver", ("silver",), (
            "The Peñasco refinery strike ended after a 9% wage deal.",
            "The ratio closed at 74.6, matching Monday's July low.",
        )),
        S("Other Currencies", ("dollar",), ("The gold price in Swiss francs made a record too, 2,462 francs an ounce.",)),
        S("Lessons", ("psychology", "process"), (
            "Selling into a record high is not bearish; it is just taking what the market gives.",
            "Felt the urge to call a top; wrote it down instead of trading it.",
        )),
    ),
    journal(
        "2024-07-17", 2700, "Bullish",
        S("Summary", ("tape",), ("Gold set another record at 2,769.80 in Asia before sellers stepped in.",), grow=False),
        S("Market Context", ("session", "tape", "technicals")),
        S("Trade Headlines", ("macro", "silver"), (
            "Talk of new tariffs on Chinese goods hit industrial metals; silver fell 1.2% while gold rose.",), level=3),
        S("Fed and Data", ("rates", "macro"), (
            "Governor Waller said the time for a cut is drawing closer.",
            "Housing starts rebounded to 1.35 million.",
            "The Beige Book found flat or declining activity in eight of the twelve districts.",
        ), level=3),
        S("Session Figures", (), ("@session_stats",), grow=False),
        S("Trades", ("tape", "risk"), (
            "Shorted silver at 36.72 against a long in gold, 2 to 1 in notional.",
            "Initially entered the spread 3 to 1 by mistake and rebalanced to 2 to 1 within the hour.",
            "The ratio trade came out at 75.8 for a gain of 1.2 points.",
        )),
        S("Physical", ("physical", "voices", "demand"), (
            "Kenji Watanabe of Hoshino Trust says Japanese retail investors bought 3 tonnes of bars in the first half of July (渡辺健二, 星野信託).",)),
        S("Risk", ("risk",), ("Desk gross exposure reached 38 million dollars against a cap of 40 million.",)),
        S("Lessons", ("psychology", "process"), (
            "When gold and silver diverge on trade headlines, trust gold: silver is trading copper.",)),
        S("Tomorrow", (), ("!- ECB decision at 08:15 ET.\n- Jobless claims and the Philadelphia Fed survey at 08:30.\n"
                           "- No new risk before the ECB press conference.",), grow=False),
    ),
    journal(
        "2024-07-19", 3000, "Bearish",
        S("Summary", ("tape",), ("Gold fell 47 dollars on the day, the largest drop since early June.",), grow=False),
        S("Market Context", ("session", "tape", "technicals")),
        S("The Office", ("psychology",), (
            "A power failure at our Canary Wharf office sent the desk to the disaster recovery site in Croydon for the morning.",), level=3),
        S("Trades", ("tape", "risk"), (
            "The long of three lots from 2,741.20 was stopped at 2,729.50, a loss of 11.7 points per lot.",
            "Shorted two lots at 2,702.30 after the break of 2,700 and covered at 2,684.10.",
        )),
        S("Options and Stops", ("options", "flows", "technicals"), (
            "Hannah Okafor said dealers were short gamma below 2,700, which accelerated the selling.",
            "Northgate's order book showed 1.1 billion dollars of sell stops at 2,720.",
        )),
        S("Key Levels", (), ("@levels",), grow=False),
        S("Silver", ("silver",), ("Silver broke the 50-day moving average at 34.90 intraday before closing at 35.16.",)),
        S("Physical", ("physical",), ("Indian dealers offered discounts of 11 dollars an ounce as prices hit records.",)),
        S("Week in Review", ("process", "tape"), ("Gold finished the week down 0.9% despite Wednesday's record.",)),
        S("Risk", ("risk",), (
            "Oskar Lindqvist confirmed the weekly drawdown limit was not hit, so the book stays at full size next week.",)),
        S("Lessons", ("psychology", "process"), (
            "After three record days, the stop belongs under the prior day's low, not under a round number.",
            "The chaos of the recovery site forced me away from the screen, and I traded better for it.",
        )),
        S("Weekend Reading", ("outlook", "history"), ("The Meridian Capital quarterly sees 2,900 by the end of the first quarter of 2025.",)),
    ),
    journal(
        "2024-07-24", 3500, "Bearish",
        S("Summary", ("tape",), ("Silver dropped 3.5% to 33.10, its worst day since April.",), grow=False),
        S("Market Context", ("session", "tape", "macro"), (
            "The eurozone composite PMI slipped to 50.1 and German manufacturing fell to 42.6.",
            "The Nasdaq dropped 3.6%, its worst day since 2022.",
        )),
        S("Base Metals", ("silver", "macro", "demand"), ("Copper fell for the ninth straight session, to 4.12 dollars a pound.",)),
        S("Central Banks", ("rates", "dollar"), ("The Bank of Canada cut by 25 bp to 4.50%, its second cut in a row.",)),
        S("Session Figures", (), ("@session_stats",), grow=False),
        S("Trades", ("tape", "risk"), (
            "Sold five lots of gold at 2,671.30 with a stop at 2,684.00 and covered at 2,649.00.",
            "Bought one lot of September silver at 33.25 as a scalp and sold it at 33.61.",
            "Mistake: held the silver scalp through a 20-cent dip, against my rule of no averaging and no hoping.",
        )),
        S("Desk Talk", ("voices", "physical", "demand"), (
            "Sergei Volkov at Uralsk Metals said Chinese fabricators cancelled orders for 85 tonnes of silver grain (Сергей Волков).",)),
        S("The Ratio", ("silver", "technicals", "history"), ("The ratio spiked to 80.1, the highest since early April.",)),
        S("US Data", ("macro",), ("New home sales fell to 617,000.",)),
        S("Risk", ("risk",), ("After today the month is up 96,000 dollars; size stays unchanged until the FOMC.",)),
        S("Lessons", ("psychology", "process"), ("Silver does not care about the Fed when copper is collapsing.",)),
        S("Ideas", ("options", "silver"), ("Idea for next week: sell the ratio if it reaches 81, through puts rather than the spread.",)),
    ),
    journal(
        "2024-07-29", 3950, "Neutral",
        S("Summary", ("tape",), ("A quiet Monday ahead of the FOMC, the Bank of Japan and the Bank of England.",), grow=False),
        S("Market Context", ("session", "tape", "technicals"), ("The range was 2,638 to 2,655, the narrowest of the month.",)),
        S("Key Levels", (), ("@levels",), grow=False),
        S("Trades", ("tape", "risk"), ("Bought two lots at 2,640.10 and sold them at 2,651.60.",)),
        S("Desk Talk", ("voices", "official", "flows"), (
            "Ji-ho Park at Hanbit Asset Management said Korean pension funds are considering a first gold allocation of 1%.",)),
        S("Rates and Supply", ("rates", "fiscal"), ("The Treasury refunding estimate cut the quarter's borrowing to 740 billion dollars.",)),
        S("Options", ("options",), ("One-week implied volatility rose to 16.9% from 14.2% on Friday.",)),
        S("Silver", ("silver", "demand"), ("Silver held 33 after a test of 32.80.",)),
        S("Japan", ("dollar", "rates"), (
            "The Bank of Japan is expected to lift its rate to 0.25%, and the unwinding of yen carry trades is the risk nobody can size.",)),
        S("Decisions", ("risk",), ("Desk decision: no more than two lots overnight until the FOMC is done.",)),
        S("Physical", ("physical", "supply", "demand"), (
            "Swiss exports to India jumped to 37 tonnes in June.",
            "The gold miners' index rose 2.3% after Corvane Mining's results beat estimates.",
        )),
        S("Mid-Year Review", ("process", "psychology", "risk"), (
            "The mid-year review with Oskar Lindqvist showed a 54% hit rate, with the average win 1.6 times the average loss.",
            "July's best trades came from written plans ahead of data; the worst came from chasing records.",
        )),
        S("Reading", ("silver", "outlook", "history"), ("Read the Kestrel Advisors note arguing that the ratio tops out near 82 this summer.",)),
    ),
]

REPORTS = [
    report(
        "3M_Outlook_2024-07-01.md", "2024-07-01", 3900, "Three-Month Outlook: Q3 2024", "Bullish",
        S("Executive Summary", ("outlook",), ("We set the Q3 range at 2,480 to 2,820, with a quarter-end target of 2,750.",), grow=False),
        S("Where We Stand", ("outlook", "macro", "tape", "history")),
        S("Drivers", ("outlook",), grow=False),
        S("The Fed and Real Yields", ("rates", "outlook", "history"), (
            "The first Fed cut is our base case for September, with 50 bp in total by December.",
            "Stress test: a 100 bp rise in real yields has historically cost gold about 18% over six months.",
        ), level=3),
        S("The Dollar", ("dollar", "outlook"), (
            "A tariff-heavy US election outcome could lift the dollar by 5%, the main risk we see to the target.",), level=3),
        S("The Official Sector", ("official", "geopolitics"), (
            "Official-sector buying should total around 230 tonnes in the quarter, led by Poland, India and Türkiye.",
            "Türkiye's central bank resumed purchases in May with 14 tonnes after a pause in the spring.",
        ), level=3),
        S("Investment Flows", ("flows", "strategy"), (
            "Western ETF outflows have slowed: net 41 tonnes in Q2 against 114 tonnes in Q1.",
            "Priya Raman at Kestrel Advisors estimates systematic trend-following length at 62% of maximum, leaving room to add.",
        ), level=3),
        S("Silver", ("silver", "demand", "outlook"), ("Silver target for the end of September: 38.00, with the ratio toward 72.",)),
        S("Supply", ("supply", "demand"), ("Q2 mine output rose 2% year on year, and all-in sustaining costs averaged 1,380 dollars an ounce.",)),
        S("Seasonality and India", ("physical", "history", "demand"), (
            "Gold has risen in August in 11 of the last 15 years.",
            "A cut to the Indian import duty in the July budget would add about 50 tonnes of demand a year.",
        )),
        S("Price Targets", (), ("!| Horizon | Gold | Silver | Ratio |\n|---|---|---|---|\n"
                                "| End of July | 2,680 | 35.50 | 75.5 |\n| End of August | 2,710 | 36.75 | 73.7 |\n"
                                "| End of September | 2,750 | 38.00 | 72.4 |",), grow=False),
        S("Trade Ideas", ("options", "strategy"), (
            "!- Long the December 2,700/2,900 call spread for 38 dollars.\n"
            "- Long silver against short copper, 1:1 in notional.\n"
            "- Sell the September 2,450 puts to fund the upside.",
        )),
        S("Risks", ("outlook", "geopolitics", "fiscal")),
        S("Appendix: Level Map", (), ("@levels",), grow=False),
    ),
    report(
        "1Y_Outlook_2024-07-01.md", "2024-07-01", 3300, "One-Year Outlook: July 2024 to June 2025", "Bullish",
        S("Executive Summary", ("outlook",), ("Our twelve-month target is 3,000, with 2,400 as the floor in the bear case.",), grow=False),
        S("Scenarios", (), ("!| Scenario | Probability | Gold in twelve months |\n|---|---|---|\n"
                            "| Base: gradual cuts, softer dollar | 55% | 3,000 |\n"
                            "| Bull: recession and fast cuts | 25% | 3,400 |\n"
                            "| Bear: inflation returns, no cuts | 20% | 2,400 |",), grow=False),
        S("Macro Backdrop", ("macro", "rates", "fiscal", "history"), (
            "We expect fed funds at 3.75% by June 2025.",
            "US deficits near 6.5% of GDP will keep the term premium elevated.",
        )),
        S("The Dollar", ("dollar", "fiscal"), ("Our dollar index forecast for twelve months ahead is 98.",)),
        S("Reserve Managers", ("official", "geopolitics"), (
            "Central bank demand should stay above 900 tonnes a year.",
            "The BRICS summit in Kazan in October is the key date for reserve policy.",
        )),
        S("Supply", ("supply", "demand"), ("Scrap supply jumped to a 12-year high in Q2 as prices rose.",)),
        S("Silver", ("silver", "demand", "outlook"), (
            "The twelve-month silver target is 42, which implies a gold/silver ratio of 71.",
            "Solar demand for silver should reach 232 million ounces in 2025.",
            "The silver market is heading for a fifth straight year of deficit, about 176 million ounces.",
        )),
        S("Allocation", ("strategy", "history"), ("We raise the recommended allocation to 7% of a balanced portfolio, from 5%.",)),
        S("A Dissenting View", ("outlook", "history"), (
            "Aurelio Benedetti, head of commodity research at Castellane Partners, dissents and sees 2,500 in a year.",)),
        S("Risks", ("outlook", "geopolitics", "rates", "fiscal")),
    ),
    report(
        "Inst_Matrix_2024-07-08.md", "2024-07-08", 1900, "Institutional Scenario Matrix: July 2024", "Bullish",
        S("Executive Summary", ("outlook",), ("We surveyed eight desks; the median year-end target is 2,850.",), grow=False),
        S("Scenario Matrix", (), ("!| Scenario | Probability | Gold | Silver | Dollar |\n|---|---|---|---|---|\n"
                                  "| Soft landing, first cut in September | 50% | higher | higher | lower |\n"
                                  "| No landing, cuts pushed into 2025 | 20% | lower | lower | higher |\n"
                                  "| Recession scare, 75 bp of cuts by December | 20% | sharply higher | lower | lower |\n"
                                  "| Geopolitical shock | 10% | sharply higher | higher | higher |",), grow=False),
        S("Desk by Desk", ("flows",), grow=False),
        S("Meridian Capital", ("flows", "strategy"), (
            "Meridian Capital is long 1.2 million ounces through futures and options, its largest position since 2020.",), level=3),
        S("Halvorsen Bank", ("silver", "strategy"), ("Halvorsen Bank is neutral gold and overweight silver against platinum.",), level=3),
        S("Castellane Partners", ("dollar", "strategy"), (
            "Castellane Partners is short gold against the Nikkei as a hedge on the yen carry trade.",), level=3),
        S("Kestrel Advisors", ("flows", "technicals"), ("Kestrel Advisors runs its systematic gold long at 70% of the maximum.",), level=3),
        S("Bramblewood Macro", ("flows",), ("Bramblewood Macro sold 150,000 ounces last week and keeps reducing.",), level=3),
        S("Sable Street Securities", ("official", "physical"), (
            "The sovereign desk at Sable Street expects Gulf buyers to return below 2,550.",), level=3),
        S("Norrland Pension", ("strategy", "demand"), ("Norrland Pension put 2% of its assets into physical gold in June.",), level=3),
        S("Where They Disagree", ("silver", "outlook", "demand"), (
            "The widest disagreement is silver, with year-end targets from 29 to 45.",
            "Only two of the eight desks expect the ratio to finish the year below 70.",
        )),
        S("Flows", ("flows", "physical", "official"), (
            "Together the eight desks report 3.4 million ounces of net long exposure, up from 2.9 million in May.",
            "Three desks named Indian buying after the 23 July budget as the flow to watch.",
        )),
    ),
    report(
        "Economic_Calendar_2024-07-08.md", "2024-07-08", 1100, "Economic Calendar: week of 2024-07-08", "Neutral",
        S("Summary", ("macro",), ("A week built around Powell's testimony and June CPI.",), grow=False),
        S("Releases", (), ("!| Day | Time (ET) | Release | Consensus |\n|---|---|---|---|\n"
                           "| Tue | 10:00 | Powell testimony, Senate Banking | - |\n"
                           "| Wed | 10:00 | Powell testimony, House Financial Services | - |\n"
                           "| Wed | 13:00 | 10-year note auction | 42 billion dollars |\n"
                           "| Thu | 08:30 | CPI (June), jobless claims | 0.1% m/m, 3.1% y/y |\n"
                           "| Thu | 13:00 | 30-year bond auction | 22 billion dollars |\n"
                           "| Fri | 08:30 | PPI (June) | 0.1% m/m |\n"
                           "| Fri | 10:00 | Michigan sentiment | 68.5 |",), grow=False),
        S("Notes", ("macro", "rates"), grow=False),
        S("Testimony", ("rates",), ("Powell's semi-annual testimony goes to the Senate on Tuesday and the House on Wednesday.",), level=3),
        S("CPI", ("macro", "risk"), (
            "Consensus for June headline CPI is 0.1% m/m and 3.1% y/y.",
            "Our desk rule: no position larger than two lots into 08:30 on Thursday.",
        ), level=3),
        S("Elsewhere", ("macro", "dollar"), (
            "China's June inflation data land on Wednesday night, New York time.",
            "Bank earnings start on Friday with three of the largest US lenders.",
            "The Michigan survey's one-year inflation expectations were 3.0% last month.",
        ), level=3),
    ),
    report(
        "Weekly_Rundown_2024-07-12.md", "2024-07-12", 2400, "Weekly Rundown: week ending 2024-07-12", "Bullish",
        S("Executive Summary", ("tape",), ("Gold gained 1.8% on the week to $2,712.80, its best week since mid-May.",), grow=False),
        S("Day by Day", (), ("@week:2024-07-08..2024-07-12",), grow=False),
        S("Inflation", ("macro", "rates"), (
            "June CPI fell 0.1% on the month, the first negative print since May 2020, and the market finally believed the disinflation story.",
            "PPI came in at 0.2%, above the 0.1% expected, but gold shrugged it off.",
        )),
        S("Currencies", ("dollar",), ("The yen jumped after suspected intervention of about 3.5 trillion yen.",)),
        S("Positioning", ("flows", "options"), ("Managed money added 23,400 net long contracts in the week to Tuesday.",)),
        S("Street Views", ("outlook", "voices"), ("Lars Eriksen at Nordvik Bank raised his year-end target to 2,800.",)),
        S("Silver", ("silver", "demand"), ("Silver ended the week at 36.20 and the ratio at 74.9.",)),
        S("Cross-Asset", (), ("@cross_asset:2024-07-05..2024-07-12",), grow=False),
        S("The Desk", ("process", "risk"), (
            "Desk P&L for the week: plus 118,000 dollars, two thirds of it from the CPI trade.",
            "Lesson of the week: the written CPI plan is now our template for every top-tier release.",
            "Oskar Lindqvist approved a temporary limit of six lots for the CPI trade.",
        )),
        S("Next Week", (), ("!- Retail sales on Tuesday.\n- ECB decision on Thursday.\n- The August options expiry on 25 July.",),
          grow=False),
    ),
    report(
        "Catalyst_Watchlist_2024-07-15.md", "2024-07-15", 1500, "Catalyst Watchlist: second half of July 2024", "Bullish",
        S("Executive Summary", ("outlook", "macro"), grow=False),
        S("Catalysts", (), ("!| Date | Event | Why it matters |\n|---|---|---|\n"
                            "| 2024-07-16 | Retail sales (June) | A weak consumer would bring cuts forward |\n"
                            "| 2024-07-18 | ECB decision | A hold is priced; any hint of a September cut weakens the euro |\n"
                            "| 2024-07-25 | Q2 GDP, advance estimate | Consensus 2.0% annualised |\n"
                            "| 2024-07-25 | Corvane Mining results | The street expects 1.05 dollars a share |\n"
                            "| 2024-07-26 | Core PCE (June) | The last inflation print before the FOMC |\n"
                            "| 2024-07-31 | FOMC and Bank of Japan | A same-day double event |",), grow=False),
        S("China", ("macro", "silver", "demand"), ("The Third Plenum opens today; any property stimulus would help silver more than gold (三中全会).",)),
        S("Options", ("options", "technicals"), (
            "Dealers flip to short gamma below 2,700 in the August options.",
            "Open interest in the August 2,700 calls stands at 31,500 contracts.",
        )),
        S("Hedges", ("strategy", "options"), (
            "Suggested hedge: one-week 2,650 puts at 9 dollars ahead of PCE.",
            "The put hedge costs about 0.3% of the notional.",
        )),
        S("Liquidity", ("risk", "flows"), (
            "Liquidity thins in the last week of July as European desks go on holiday.",
            "The desk will run with two traders instead of four in the week of 29 July.",
        )),
        S("Scenarios", (), ("!- A soft PCE and a dovish hold: gold to 2,800 by early August.\n"
                            "- Hot GDP and sticky PCE: a retest of 2,620.\n"
                            "- A surprise hike in Tokyo: yen up, dollar down, gold caught in between.",), grow=False),
    ),
    report(
        "Desk_Notes_2024-07-18.md", "2024-07-18", 1300, "Desk Notes: ECB day, catalyst watchlist follow-up", "Neutral",
        S("Summary", ("rates",), ("The ECB kept the deposit rate at 3.75%, as expected.",), grow=False),
        S("Press Conference", ("dollar", "rates"), (
            "Lagarde called the September decision wide open.",
            "EUR/USD dipped to 1.0895 after the press conference.",
        )),
        S("Gold in Euros", ("dollar", "physical"), ("Gold in euros reached a record 2,511 euros an ounce in the morning.",)),
        S("US Data", ("macro",), ("Jobless claims rose to 243,000.", "The Philadelphia Fed index jumped to 13.9.")),
        S("Desk Action", ("risk",), (
            "We trimmed gold longs by a third at 2,742 before the ECB.",
            "The trimmed lots will be bought back only below 2,715.",
        )),
        S("Strategy", ("outlook", "rates"), (
            "Gisela Brandt, our euro rates strategist, expects two more ECB cuts this year, in September and December.",
            "Brandt puts the euro at 1.12 by year-end if the Fed cuts twice.",
        )),
        S("Flows", ("physical", "flows"), (
            "Euro-based clients bought 1.4 tonnes of bars through our Frankfurt vault this week.",
            "The waiting list for delivery slots at the Frankfurt vault is now nine days.",
        )),
        header="short",
    ),
    report(
        "Premarket_Brief_2024-07-23.md", "2024-07-22", 1050, "Premarket Brief: Tuesday 23 July 2024", "Neutral",
        S("Summary", ("tape",), ("India's budget cut the gold import duty to 6% from 15%, and local prices fell at once.",), grow=False),
        S("Overnight", ("session", "dollar"), ("Gold slipped to 2,672 in Asia as the dollar firmed against the yuan.",)),
        S("India", ("physical",), ("Domestic gold prices in India fell 4,000 rupees per 10 grams within an hour of the speech.",)),
        S("Silver", ("silver",), (
            "Silver's overnight low was 33.92; support sits at 33.50.",
            "Silver open interest fell by 4,100 contracts on Monday.",
        )),
        S("Position and Plan", ("risk",), (
            "The desk is long four lots from 2,684.20 overnight.",
            "Plan: buy 2,660 with a stop at 2,648 and a target of 2,690.",
            "If 2,648 breaks, cut the overnight long as well; no averaging.",
        )),
        S("Watch", (), ("!- Existing home sales and the Richmond Fed survey, both at 10:00.", "@watch:3"), grow=False),
    ),
    report(
        "Weekly_Rundown_2024-07-26.md", "2024-07-26", 2800, "Weekly Rundown: week ending 2024-07-26", "Bearish",
        S("Executive Summary", ("tape",), (
            "Gold lost 1.8% on the week to $2,640.35; silver fell 6.0%, its worst week since December.",), grow=False),
        S("Day by Day", (), ("@week:2024-07-22..2024-07-26",), grow=False),
        S("India", ("physical", "demand"), ("India's budget cut the gold import duty to 6% from 15% on Tuesday.",)),
        S("Base Metals and Silver", ("silver", "macro", "demand"), (
            "Copper fell for the ninth straight session on Wednesday, and silver went with it.",
            "The ratio peaked at 80.5 on Thursday.",
        )),
        S("US Data", ("macro", "rates"), (
            "Q2 GDP grew 2.8% annualised, well above the 2.0% consensus.",
            "Core PCE rose 0.2% in June, 2.6% year on year.",
        )),
        S("Flows and Positioning", ("flows", "official"), (
            "Ravi Menon at Sable Street reported Gulf sovereign buying below 2,620 on Thursday.",
            "Managed money cut 31,000 net longs in silver.",
        )),
        S("Options", ("options", "technicals"), (
            "The August options expired on Thursday with open interest concentrated at the 2,650 strike.",)),
        S("Cross-Asset", (), ("@cross_asset:2024-07-19..2024-07-26",), grow=False),
        S("The Desk", ("process", "risk"), (
            "Desk P&L for the week: minus 22,500 dollars, with the silver scalp and Thursday's long both losing.",
            "We were too slow to see the copper collapse spilling into silver.",
        )),
        S("Next Week", ("macro", "rates"), (
            "Next week brings the FOMC, the Bank of Japan, the Bank of England and payrolls: the busiest week of the summer.",)),
    ),
    report(
        "Economic_Calendar_2024-07-29.md", "2024-07-29", 1700, "Economic Calendar: week of 2024-07-29", "Neutral",
        S("Summary", ("macro",), ("Three central banks and payrolls in four days.",), grow=False),
        S("Releases", (), ("!| Day | Time (ET) | Release | Consensus |\n|---|---|---|---|\n"
                           "| Mon | 15:00 | Treasury refunding estimate | - |\n"
                           "| Tue | 10:00 | JOLTS openings (June) | 8.0 million |\n"
                           "| Tue | overnight | Bank of Japan decision | hold or 15 bp hike |\n"
                           "| Wed | 08:15 | ADP employment | 150k |\n"
                           "| Wed | 08:30 | Employment cost index (Q2) | 1.0% q/q |\n"
                           "| Wed | 14:00 | FOMC decision | 5.25-5.50% |\n"
                           "| Thu | 07:00 | Bank of England decision | 5.00% or 5.25% |\n"
                           "| Thu | 10:00 | ISM manufacturing | 48.8 |\n"
                           "| Fri | 08:30 | Nonfarm payrolls (July) | 175k |",), grow=False),
        S("Notes", ("macro",), grow=False),
        S("Central Banks", ("rates", "dollar"), (
            "The Bank of England decision on Thursday is a coin toss between a hold and a 25 bp cut.",), level=3),
        S("Labour Data", ("macro", "rates"), (
            "Consensus for July payrolls is 175,000, with unemployment at 4.1%.",
            "The employment cost index is the wage number the Fed watches most closely.",
        ), level=3),
        S("China and Switzerland", ("physical", "macro"), (
            "China's official manufacturing PMI on Wednesday has a consensus of 49.4.",
            "Swiss National Day on Thursday 1 August closes Zurich, so the kilobar market will be thin.",
        ), level=3),
        S("Desk Rule", ("risk",), (
            "Desk rule for the week: all positions flat into 08:30 on Friday.",
            "Oskar Lindqvist will sign off on any position above two lots before Wednesday's statement.",
        )),
    ),
    report(
        "Premarket_Brief_2024-07-31.md", "2024-07-30", 1250, "Premarket Brief: Wednesday 31 July 2024", "Bullish",
        S("Summary", ("dollar",), (
            "The Bank of Japan raised its policy rate to 0.25% and will halve bond purchases to 3 trillion yen a month by early 2026.",),
          grow=False),
        S("Overnight", ("session", "dollar"), (
            "Dollar-yen fell below 150 for the first time since March.",
            "Gold rose 22 dollars overnight to 2,677 on the yen move.",
            "Middle East escalation overnight lifted Brent by 2.9%.",
        )),
        S("Silver", ("silver",), ("Silver reclaimed 33.50 in Asia on short covering.",)),
        S("Data", ("macro",), (
            "ADP at 08:15 is expected at 150,000, with the employment cost index at 08:30.",
            "The Chicago PMI at 09:45 is forecast at 45.0.",
        )),
        S("Plan", ("risk",), (
            "Plan: flat into 14:00; buy a dovish statement above 2,690 only after the press conference starts.",
            "No position above two lots until the press conference ends at about 15:15.",
        )),
        S("Levels", (), ("@levels",), grow=False),
        S("Client Business", ("physical",), (
            "Overnight the desk sold 1,200 ounces of kilobars to a client in Singapore at a premium of 1.20 dollars.",)),
    ),
    report(
        "Monthly_Yearly_Review_2024-07-31.md", "2024-07-31", 3950, "Monthly and Yearly Review: July 2024", "Bullish",
        S("Executive Summary", ("tape",), (
            "Gold rose 2.3% in July, a fourth straight monthly gain, while silver fell 3.2% to $33.40.",), grow=False),
        S("Month in Review", ("macro",), grow=False),
        S("The First Week", ("macro", "tape"), level=3),
        S("CPI and the Break of 2,700", ("rates", "macro"), level=3),
        S("Records", ("tape", "flows", "history"), ("The record of the month was 2,769.80, set on 17 July in Asian trading.",), level=3),
        S("The Silver Slide", ("silver", "demand"), ("India's budget cut the gold import duty to 6% from 15% in the same week.",), level=3),
        S("The FOMC", ("rates", "fiscal"), ("The FOMC held at 5.25-5.50%, and Powell said a September cut could be on the table.",), level=3),
        S("Cross-Asset", (), ("@cross_asset:2024-06-28..2024-07-31",), grow=False),
        S("Year to Date", ("outlook", "official", "history"), (
            "Gold is up 30.4% for the year to date.",
            "Central banks added 12 tonnes net in June, led by Poland.",
        )),
        S("Street Views", ("outlook", "strategy"), (
            "Ilse Varga of Meridian Capital raised her year-end target to 2,950 in a note on 29 July.",)),
        S("The Ratio", ("silver", "history"), ("The gold/silver ratio ended the month at 80.5.",)),
        S("Desk Performance", ("process", "risk"), (
            "Desk P&L for July: plus 212,400 dollars, and plus 1.31 million for the year to date.",
            "Hit rate for the month was 57% over 46 trades.",
            "The best trade of the month was the CPI long on 11 July; the worst was the long stopped out on 19 July.",
        )),
        S("Process and People", ("process", "psychology"), (
            "From August, a written pre-release plan is required for CPI, payrolls and the FOMC.",
            "Hannah Okafor moves to the Singapore desk in September.",
        )),
        S("Lessons", ("psychology", "risk"), (
            "Lesson for August: halve size around the 08:30 releases in the first week back from holidays.",)),
        S("August Outlook", ("outlook", "strategy", "history")),
    ),
]

DOCS = JOURNALS + REPORTS
