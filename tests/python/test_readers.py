"""Readers beside one writer across processes: every answer comes from one
whole commit, a killed writer leaves readers answering, and the next writer
recovers to a commit the readers then refresh to."""
import time

import zovur
from readers_stress import Stress, create, whole_commit_problems


def test_four_readers_beside_a_writer_and_a_writer_killed_inside_sync(tmp_path):
    path = tmp_path / "db"
    create(path)
    stress = Stress(path, readers=4)
    writer, _ = stress.start_writer()
    stress.start_readers()
    time.sleep(5)
    before_kill = stress.committed.value
    killed_in, inside = stress.kill_inside_sync(writer)
    assert writer.exitcode == -9
    # The readers go on answering from their commits meanwhile.
    time.sleep(0.5)
    recovered, _ = stress.start_writer(stop_after=3, seed=1)
    recovered.join(60)
    assert recovered.exitcode == 0
    final = stress.committed.value
    results = stress.finish_readers()

    print(f"\n{before_kill} commits, killed {'inside' if inside else 'just after'} the sync of batch {killed_in}, "
          f"recovered and went on to {final}")
    for r in results:
        print(f"reader: {r['queries']} queries ({r['queries'] / r['seconds']:.0f}/s), "
              f"{r['moves']} of {r['refreshes']} refreshes moved, errors {len(r['errors'])}")
    assert before_kill > 10, "the writer hardly committed"
    assert final >= killed_in + 2, "the new writer did not go on from the recovered commit"
    for r in results:
        assert r["errors"] == []
        assert r["queries"] > 0 and r["moves"] > 0
        assert r["newest"] == final, "a reader did not refresh to the recovered writer's commit"
    with zovur.open_database(path) as db:
        assert whole_commit_problems(db) == (final, [])
