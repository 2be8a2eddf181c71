"""Where the tasks of a parallel run execute: this process, a local pool, or a Dask cluster.

Every runner hands the results back in task order (the report is folded in
that order) and counts the samples fed, for one progress bar over all
workers: the pool through a shared counter, Dask through events that the
workers send a few times a second.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import sys
import threading
from typing import TYPE_CHECKING, Any, Callable, Iterator, Optional, Sequence

from ..io.outputs import signals_deferred
from .tasks import Job, ParallelError, Task, TaskResult, init_worker, drop_kept_engine, run_task

if TYPE_CHECKING:
    import concurrent.futures as cf


SCHEDULER_SCHEMES = ("tcp", "inproc", "ucx", "ws")


def check_scheduler_address(address: str) -> None:
    """Refuses an address the run could not use before anything is started: tls://
    needs certificates, which the command does not take (an SSH tunnel to
    tcp:// does the same)."""
    scheme, sep, rest = address.partition("://")
    if not sep:
        return   # HOST:PORT, which Dask reads as tcp://
    if scheme == "tls":
        raise ParallelError(f"--scheduler {address}: tls:// needs certificates, which quenra-specan does "
                            "not take; reach the scheduler over an SSH tunnel and give tcp://")
    if scheme not in SCHEDULER_SCHEMES or not rest:
        raise ParallelError(f"--scheduler {address}: give tcp://HOST:PORT (or HOST:PORT)")


def runner_for(jobs: int, scheduler: Any) -> "Runner":
    """The runner of a run: a Dask cluster, this process (one job) or a local pool."""
    if scheduler is not None:
        return DaskRunner(scheduler)
    if jobs <= 1:
        return InlineRunner()
    return PoolRunner(jobs)


class Runner:
    """Runs tasks; yields results as they complete; counts samples fed where it can."""

    on_ready: Optional[Callable[[], None]] = None  # called once the tasks are under way

    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        raise NotImplementedError


class InlineRunner(Runner):
    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        fed = 0
        if self.on_ready is not None:
            self.on_ready()
        try:
            for t in tasks:
                try:
                    r = run_task(job, t)
                except Exception as e:
                    raise _task_failed(job, t, e) from None
                fed += t.stop - t.start
                on_progress(fed)
                on_done(r)
        finally:
            drop_kept_engine()


def _task_failed(job: Job, t: Task, e: BaseException) -> ParallelError:
    what = str(e) or e.__class__.__name__
    return ParallelError(f"{job.source.name}: samples {t.start}..{t.stop} failed: {what}")


@contextlib.contextmanager
def _main_not_rerun() -> Iterator[None]:
    """Workers start without running the caller's main script again.

    A new worker process otherwise imports the parent's ``__main__`` (a
    script without a main guard would run again in every worker, and a
    script read from stdin cannot be found at all); the tasks need only
    importable modules.
    """
    main = sys.modules.get("__main__")
    saved = {k: getattr(main, k) for k in ("__file__", "__spec__") if main is not None and hasattr(main, k)}
    try:
        if main is not None:
            for k in saved:
                if k == "__spec__":
                    main.__spec__ = None
                else:
                    delattr(main, k)
        yield
    finally:
        for k, v in saved.items():
            setattr(main, k, v)


class _Signalled(Exception):
    """A noted SIGINT or SIGTERM, raised where the pool can be stopped cleanly."""


class _BatchFailure(Exception):
    """A task of a batch failed: which one, and how."""

    def __init__(self, index: int, what: str) -> None:
        super().__init__(index, what)
        self.index = index
        self.what = what

    def __str__(self) -> str:
        return self.what


def run_batch(job: Job, tasks: Sequence[Task]) -> list[TaskResult]:
    """Consecutive tasks in one worker, so that one analyser is fed on from task to task."""
    out = []
    try:
        for t in tasks:
            try:
                out.append(run_task(job, t))
            except Exception as e:
                raise _BatchFailure(t.index, str(e) or e.__class__.__name__) from None
    finally:
        # The next batch of this worker starts elsewhere in the recording.
        drop_kept_engine()
    return out


MAX_BATCH = 4


def batches_of(tasks: Sequence[Task], heavy: bool, workers: int) -> list[list[Task]]:
    """Consecutive tasks in batches (one analyser fed on through each), the last 2 x workers
    one at a time: workers that take whole batches to the end finish up to a batch apart
    (151 tasks in 2-task batches on 15 workers: 12 tasks for some, against 11 this way)."""
    size = 1 if heavy else max(1, min(MAX_BATCH, len(tasks) // (4 * workers)))
    head = len(tasks) - min(len(tasks), 2 * workers) if size > 1 else len(tasks)
    out = [list(tasks[i:min(i + size, head)]) for i in range(0, head, size)]
    out += [[t] for t in tasks[head:]]
    return out


class PoolRunner(Runner):
    """A local pool of worker processes; results are taken in task order.

    Tasks go out in batches of a few consecutive ones (while each worker
    still gets several batches), so that a worker feeds one analyser on
    through its batch; runs whose results carry frames go one task at a time,
    which bounds the results held.
    """

    def __init__(self, jobs: int) -> None:
        self.jobs = jobs

    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        # Imported here: a run in this process alone does without them (start-up time).
        import concurrent.futures as cf
        import concurrent.futures.process
        import multiprocessing as mp

        ctx: Any
        if threading.active_count() == 1 and "fork" in mp.get_all_start_methods():
            # One thread: the pool forks every worker from here before its own threads start (for a
            # fork context it starts them all at once), with NumPy and quenra already imported
            # (0.15 s to the first result on 15 workers, against 0.23 s through a fork server).
            ctx = mp.get_context("fork")
        else:
            # Threads would be copied mid-flight into a forked child: workers come from a fork server.
            ctx = mp.get_context("forkserver")
            ctx.set_forkserver_preload(["quenra.runs.tasks", "quenra.runs.task_runners"])
        counter = ctx.Value("q", 0)
        stop = ctx.Value("b", 0, lock=False)
        heavy = job.want_frames or (job.core_fold and job.settings.trace == "average")
        batches = batches_of(tasks, heavy, self.jobs)
        # An interrupt raised at an arbitrary point could land inside the executor's code, or
        # between taking the shared counter's lock and the block that releases it: the workers
        # would wait for that lock and the shutdown for them, forever.  It is noted instead, and
        # the drive loop stops between two steps.
        with signals_deferred() as noted:
            pool = cf.ProcessPoolExecutor(max_workers=min(self.jobs, len(batches)), mp_context=ctx,
                                          initializer=init_worker, initargs=(counter, stop))
            pending: dict[int, cf.Future[list[TaskResult]]] = {}
            try:
                with _main_not_rerun():
                    self._drive(pool, pending, counter, job, batches, on_done, on_progress, noted)
            except _Signalled:
                pass  # delivered again when the pool has stopped
            except cf.process.BrokenProcessPool:
                raise ParallelError(f"{job.source.name}: a worker process ended abruptly (killed, or "
                                    "out of memory) while analysing it") from None
            finally:
                # No new task starts and the running ones end at their next block; the workers
                # are not killed (one killed mid-message could hang the pool).
                stop.value = 1
                for f in pending.values():
                    f.cancel()
                pool.shutdown(wait=True, cancel_futures=True)

    def _drive(self, pool: cf.ProcessPoolExecutor, pending: dict[int, "cf.Future[list[TaskResult]]"],
               counter: Any, job: Job, order: list[list[Task]], on_done: Callable[[TaskResult], None],
               on_progress: Callable[[int], None], noted: list[int]) -> None:
        import concurrent.futures as cf
        import concurrent.futures.process

        window = 2 * self.jobs
        nxt = 0
        submitted = 0
        while nxt < len(order):
            if noted:
                raise _Signalled()
            while submitted < len(order) and submitted - nxt < window:
                pending[submitted] = pool.submit(run_batch, job, order[submitted])
                submitted += 1
            if self.on_ready is not None:
                # Every worker is started: a signal from here on meets no half-started process.
                self.on_ready()
                self.on_ready = None
            head = order[nxt]
            try:
                results = pending[nxt].result(timeout=0.2)
            except cf.TimeoutError:
                on_progress(counter.value)
                continue
            except cf.process.BrokenProcessPool:
                raise
            except _BatchFailure as e:
                failed = next((t for t in head if t.index == e.index), head[0])
                raise _task_failed(job, failed, e) from None
            except Exception as e:
                raise _task_failed(job, head[0], e) from None
            del pending[nxt]
            nxt += 1
            on_progress(counter.value)
            for r in results:
                on_done(r)


class DaskRunner(Runner):
    """The same tasks on a dask.distributed cluster (an address or a Client).

    Tasks go out in batches as on the local pool (sized by the cluster's
    threads).  Workers report the samples each task has fed, a few times a
    second, as events on a topic of this run; the bar sums the latest count
    of every task.
    """

    def __init__(self, scheduler: Any) -> None:
        self.scheduler = scheduler

    def run(self, job: Job, tasks: Sequence[Task], on_done: Callable[[TaskResult], None],
            on_progress: Callable[[int], None]) -> None:
        from distributed import Client, wait

        own = not isinstance(self.scheduler, Client)
        if own:
            check_scheduler_address(str(self.scheduler))
        try:
            client = Client(self.scheduler, timeout="10s") if own else self.scheduler  # type: ignore[no-untyped-call]
        except (OSError, TimeoutError) as e:
            raise ParallelError(f"cannot reach the Dask scheduler at {self.scheduler}: {e}") from None
        except (MemoryError, ValueError, TypeError, EOFError, KeyError) as e:
            # A peer that is no Dask scheduler answers with bytes Dask reads as a
            # message of absurd length ("Unable to allocate 320 PiB"): say what it is.
            raise ParallelError(f"{self.scheduler}: the peer does not answer as a Dask scheduler "
                                f"({type(e).__name__})") from None
        tag = f"quenra-{job.source.name}-{os.getpid()}-{id(job)}"
        job = dataclasses.replace(job, progress_topic=f"{tag}-progress")
        fed: dict[int, int] = {}

        def heard(event: Any) -> None:
            index, done = event[1]
            fed[index] = max(fed.get(index, 0), int(done))

        try:
            client.subscribe_topic(job.progress_topic, heard)
            if self.on_ready is not None:
                self.on_ready()
            threads = sum(client.nthreads().values()) or 1
            heavy = job.want_frames or (job.core_fold and job.settings.trace == "average")
            batches = batches_of(tasks, heavy, threads)
            futures = {client.submit(run_batch, job, b, pure=False, key=f"{tag}-{b[0].index}"): b for b in batches}
            done: dict[int, TaskResult] = {}
            nxt = 0
            pending = set(futures)
            try:
                while pending:
                    try:
                        finished, pending = wait(pending, timeout=0.2,  # type: ignore[no-untyped-call]
                                                 return_when="FIRST_COMPLETED")
                    except TimeoutError:
                        finished = set()
                    for fut in finished:
                        batch = futures[fut]
                        try:
                            results = fut.result()
                        except _BatchFailure as e:
                            failed = next((t for t in batch if t.index == e.index), batch[0])
                            raise _task_failed(job, failed, e) from None
                        except Exception as e:
                            raise _task_failed(job, batch[0], e) from None
                        for t, r in zip(batch, results):
                            fed[t.index] = t.stop - t.start
                            done[t.index] = r
                    on_progress(sum(fed.values()))
                    while nxt < len(tasks) and tasks[nxt].index in done:
                        on_done(done.pop(tasks[nxt].index))
                        nxt += 1
            finally:
                for fut in futures:
                    fut.cancel()
        finally:
            with contextlib.suppress(Exception):
                client.unsubscribe_topic(job.progress_topic)
            if own:
                client.close()
