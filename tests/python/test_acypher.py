"""Client.acypher: the future of the caller's loop, the order and exclusion of requests, the
interpreter lock, cancellation, and a client or an interpreter that goes while calls run."""
import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import korvel

# Long enough to be caught running: one million rows through two unwinds.
LONG_READ = "UNWIND range(1, 1000) AS a UNWIND range(1, 1000) AS b RETURN count(*) AS n"


def nid(n):
    return str(uuid.UUID(int=n))


def writes_supported():
    try:
        korvel.Client("memory://probe").cypher("CREATE (:Probe)")
        return True
    except RuntimeError:
        return False


needs_writes = pytest.mark.skipif(not writes_supported(), reason="the write executor refuses writes")


def test_result_and_errors_through_the_future():
    c = korvel.Client("memory://a")

    async def main():
        r = await c.acypher("RETURN 1 AS x")
        assert isinstance(r, korvel.QueryResult)
        assert r.rows() == [{"x": 1}]
        same = c.cypher("UNWIND [3, 1] AS v RETURN v, 'a' AS w")
        got = await c.acypher("UNWIND [3, 1] AS v RETURN v, 'a' AS w")
        assert (got.columns, got.rows()) == (same.columns, same.rows())
        # The call itself succeeds; the future raises.
        future = c.acypher("RETURN !")
        with pytest.raises(ValueError, match=r"^Cypher parse error \[UnexpectedToken\]"):
            await future
        with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
            await c.acypher("UNWIND 1 AS x RETURN x")
        # Argument errors are raised by the call, before any future exists.
        with pytest.raises(ValueError, match="unsupported Python value for Cypher parameter: tuple"):
            c.acypher("RETURN $x", {"x": (1,)})
        with pytest.raises(TypeError, match=r"^argument 'params'"):
            c.acypher("RETURN 1", [])

    asyncio.run(main())


def test_without_a_running_loop_the_call_raises():
    c = korvel.Client("memory://a")
    with pytest.raises(RuntimeError, match="no running event loop"):
        c.acypher("RETURN 1")


def test_fifty_tasks_get_their_own_answers():
    c = korvel.Client("memory://a")
    for n in range(50):
        c.upsert_node("N", nid(n), {"n": n})
    c.commit()

    async def one(n):
        r = await c.acypher("MATCH (x:N) WHERE x.n = $n RETURN x.n AS n, $n * 2 AS twice", {"n": n})
        return r.rows()

    async def main():
        return await asyncio.gather(*(one(n) for n in range(50)))

    results = asyncio.run(main())
    assert results == [[{"n": n, "twice": 2 * n}] for n in range(50)]


@needs_writes
def test_fifty_writing_tasks_all_land():
    c = korvel.Client("memory://a")

    async def main():
        await asyncio.gather(*(c.acypher("CREATE (:W {n: $n})", {"n": n}) for n in range(50)))

    asyncio.run(main())
    rows = c.cypher("MATCH (w:W) RETURN w.n AS n ORDER BY n").rows()
    assert rows == [{"n": n} for n in range(50)]
    assert c.commit() is None


def test_calls_from_two_loops_on_two_threads_get_their_own_answers():
    # Finished calls are settled per loop: two loops taking turns on one client must each get
    # exactly their own answers, in bursts and one at a time.
    c = korvel.Client("memory://a")
    results, errors = {}, []

    def run(tag):
        async def main():
            got = []
            for round_ in range(20):
                rs = await asyncio.gather(*(c.acypher("RETURN $t AS t, $n AS n", {"t": tag, "n": n})
                                            for n in range(10)))
                got.extend((r.first()["t"], r.first()["n"]) for r in rs)
                got.append(((await c.acypher("RETURN $t AS t", {"t": tag})).first()["t"], -1))
            return got

        try:
            results[tag] = asyncio.run(main())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(tag,)) for tag in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for tag in ("a", "b"):
        assert results[tag] == [(tag, n) for _ in range(20) for n in [*range(10), -1]]


def test_cancelled_calls_in_a_burst_are_never_set():
    # Calls cancelled before or while they run are settled with the calls beside them: their
    # futures stay cancelled (setting one would make the loop report InvalidStateError) and
    # the rest get their answers.
    c = korvel.Client("memory://a")
    reported = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        futures = [c.acypher("RETURN $n AS n", {"n": n}) for n in range(200)]
        for n, f in enumerate(futures):
            if n % 3 == 0:
                f.cancel()
        await asyncio.sleep(0)
        futures.append(c.acypher(LONG_READ))
        futures[-1].cancel()
        done = await asyncio.gather(*futures, return_exceptions=True)
        # A call after them all: every earlier outcome has been handed over by then.
        assert (await c.acypher("RETURN 1 AS x")).rows() == [{"x": 1}]
        return done

    done = asyncio.run(main())
    for n, r in enumerate(done[:200]):
        if n % 3 == 0:
            assert isinstance(r, asyncio.CancelledError)
        else:
            assert r.rows() == [{"n": n}]
    assert isinstance(done[200], asyncio.CancelledError)
    assert reported == []


def test_an_outcome_for_a_closed_loop_is_printed_and_dropped(capfd):
    c = korvel.Client("memory://a")
    held = sys.getrefcount(c)
    loop = asyncio.new_event_loop()

    async def start():
        return c.acypher(LONG_READ)

    future = loop.run_until_complete(start())
    loop.close()
    # The long read holds the writer mutex: this returns once it is done.
    assert c.cypher("RETURN 1 AS x").rows() == [{"x": 1}]
    err = ""
    deadline = time.monotonic() + 30
    while "Event loop is closed" not in err and time.monotonic() < deadline:
        time.sleep(0.01)
        err += capfd.readouterr().err
    assert "RuntimeError: Event loop is closed" in err
    assert not future.done()
    # The call let go of the client it held.
    while sys.getrefcount(c) != held and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sys.getrefcount(c) == held


def test_the_loop_keeps_running_during_a_long_request():
    c = korvel.Client("memory://a")

    async def main():
        ticks = 0
        task = asyncio.ensure_future(c.acypher(LONG_READ))
        while not task.done():
            ticks += 1
            await asyncio.sleep(0.001)
        assert (await task).rows() == [{"n": 1_000_000}]
        return ticks

    assert asyncio.run(main()) > 1


def test_blocking_calls_threads_and_tasks_mixed():
    c = korvel.Client("memory://a")
    errors = []
    stop = time.monotonic() + 3

    def writer(base):
        n = base
        try:
            while time.monotonic() < stop:
                c.upsert_node("T", nid(n), {"n": n})
                c.commit()
                c.cypher("MATCH (t:T) RETURN count(t) AS k")
                n += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(i * 1_000_000,)) for i in range(3)]
    for t in threads:
        t.start()

    async def main():
        seen = []
        while time.monotonic() < stop:
            rs = await asyncio.gather(*(c.acypher("MATCH (t:T) RETURN count(t) AS k") for _ in range(5)))
            seen.extend(r.first()["k"] for r in rs)
        return seen

    seen = asyncio.run(main())
    for t in threads:
        t.join()
    assert not errors
    # One client's calls run in call order, and nodes are only added meanwhile.
    assert seen and seen == sorted(seen)
    total = c.cypher("MATCH (t:T) RETURN count(t) AS k").first()["k"]
    assert total == len(c.scan_label("T"))


def test_cancelling_a_request_frees_the_client():
    c = korvel.Client("memory://a")

    async def main():
        task = asyncio.ensure_future(c.acypher(LONG_READ))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        r = await asyncio.wait_for(c.acypher("RETURN 2 AS x"), timeout=60)
        assert r.rows() == [{"x": 2}]

    asyncio.run(main())
    assert c.commit() is None


@needs_writes
def test_cancelling_a_long_write_leaves_it_absent_or_whole():
    c = korvel.Client("memory://a")

    async def main():
        task = asyncio.ensure_future(c.acypher("UNWIND range(1, 200000) AS x CREATE (:C {x: x})"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        start = time.monotonic()
        r = await c.acypher("RETURN 1 AS x")
        assert r.rows() == [{"x": 1}]
        return time.monotonic() - start

    asyncio.run(main())
    assert c.commit() is None
    count = c.cypher("MATCH (n:C) RETURN count(n) AS k").first()["k"]
    assert count in (0, 200000)


def test_a_client_dropped_while_its_call_is_pending():
    async def main():
        c = korvel.Client("memory://dropped")
        future = c.acypher(LONG_READ)
        del c
        gc.collect()
        return (await future).rows()

    assert asyncio.run(main()) == [{"n": 1_000_000}]


EXIT_SCRIPTS = {
    "a call pending": """
        import asyncio, sys, korvel
        c = korvel.Client(sys.argv[1])
        async def main():
            c.acypher("UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b RETURN count(*) AS n")
            await asyncio.sleep(0.01)
        asyncio.run(main())
        sys.exit(0)
        """,
    # The interpreter finalizes as soon as the last outcome is awaited, while the workers that
    # handed the outcomes over may be on their way out of it.
    "right after a burst": """
        import asyncio, sys, korvel
        c = korvel.Client(sys.argv[1])
        async def main():
            rs = await asyncio.gather(*(c.acypher("RETURN $n AS n", {"n": n}) for n in range(50)))
            assert [r.first()["n"] for r in rs] == list(range(50))
            await c.acypher("RETURN 1 AS n")
        asyncio.run(main())
        """,
}


@pytest.mark.parametrize("case", sorted(EXIT_SCRIPTS))
def test_interpreter_exit(tmp_path, case):
    script = tmp_path / "exit.py"
    script.write_text(textwrap.dedent(EXIT_SCRIPTS[case]))
    for run in range(3):
        uri = f"file://{tmp_path / ('store%d' % run)}?ns=x"
        done = subprocess.run([sys.executable, str(script), uri], text=True, capture_output=True,
                              timeout=120, env=dict(os.environ))
        assert done.returncode == 0 and done.stderr == "", done.stderr[-2000:]


@needs_writes
def test_a_cancelled_write_is_never_committed_by_the_calls_after_it():
    # The awaiter is cancelled while the statement runs and goes straight on to a direct write
    # and a commit, giving the loop no turn in which the cancellation's callbacks could run.
    c = korvel.Client("memory://a")
    c.upsert_node("Before", nid(1), {"k": 1})  # staged ahead of every statement: it stays

    async def once(run):
        task = asyncio.ensure_future(
            c.acypher("UNWIND range(1, 20000) AS x CREATE (:C {x: x, run: $run})", {"run": run}))
        await asyncio.sleep(0.002)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        c.upsert_node("After", nid(100 + run), {"run": run})
        c.commit()

    for run in range(50):
        asyncio.run(once(run))
        assert c.cypher("MATCH (n:C) RETURN count(n) AS k").first()["k"] == 0, run
    assert len(c.scan_label("After")) == 50
    assert len(c.scan_label("Before")) == 1
