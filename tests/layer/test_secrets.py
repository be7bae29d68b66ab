"""No secret or token in any repr, log record or exception text."""

from __future__ import annotations

import asyncio
import base64
import logging
import time
import warnings
from collections.abc import Callable

import httpx
import pytest

import quillon_bo as qb
from quillon_bo.testing import LocalGateway, Reply

from .conftest import FakeClock

SECRET = "Zq9-very-secret-Kx2"
TOKEN = "AT-issued-token-7f3e9b"


def test_nothing_secret_reaches_reprs_logs_or_errors(
    caplog: pytest.LogCaptureFixture, refused_url: str
) -> None:
    caplog.set_level(logging.DEBUG)
    texts: list[str] = []
    with LocalGateway("cid", SECRET) as gw:
        gw.always(Reply.token(TOKEN))
        config = gw.config()
        with qb.Client(config) as client, httpx.Client(auth=client.auth) as http:
            token = client.token()
            http.get(gw.resource_url)
            texts += [repr(x) for x in (config, token, client, client.token_provider, client.auth)]
            texts += [str(config), str(token), repr(gw.requests)]
        failures: list[BaseException] = []
        gw.always(Reply.oauth_error(401, "invalid_client", "bad client"))
        ready = base64.b64encode(b"x:" + SECRET.encode()).decode()
        bad_basic = qb.Config("cid", basic_token="Basic " + ready, base_url=gw.base_url)
        unreachable = qb.Config("cid", client_secret=SECRET, base_url=refused_url)
        for cfg in (config, bad_basic, unreachable):
            with qb.Client(cfg, retries=0) as failing:
                try:
                    failing.token()
                except qb.QuillonError as exc:
                    failures.append(exc)

        async def run_async() -> None:
            async with qb.AsyncClient(config) as client:
                try:
                    await client.token()
                except qb.QuillonError as exc:
                    failures.append(exc)
                texts.append(repr(client))

        asyncio.run(run_async())
    assert len(failures) == 4
    for failure in failures:
        texts += [str(failure), repr(failure), str(failure.__cause__), repr(failure.__cause__)]
    texts += [record.getMessage() for record in caplog.records]
    assert caplog.records  # httpx did log the exchanges
    basic = base64.b64encode(f"cid:{SECRET}".encode()).decode()
    for text in texts:
        for secret in (SECRET, TOKEN, basic, ready):
            assert secret not in text, text


def _hostile_replies() -> list[Reply]:
    """Answers that quote the request's credentials, the secret or the held token."""
    return [
        Reply.echoing(500),
        Reply.echoing(401, "text/plain"),
        Reply.text(500, f"token {TOKEN} refused for secret {SECRET}\n" * 20),
        Reply(
            status=307,
            body=b"",
            headers=(("Location", f"https://u:{SECRET}@elsewhere/x?t={TOKEN}"),),
        ),
    ]


@pytest.mark.parametrize("reply", _hostile_replies(), ids=["json", "text", "known", "redirect"])
@pytest.mark.parametrize("flavour", ["sync", "async"])
def test_echoed_credentials_never_reach_logs_warnings_or_errors(
    caplog: pytest.LogCaptureFixture, clock: FakeClock, reply: Reply, flavour: str
) -> None:
    caplog.set_level(logging.DEBUG)
    failures: list[qb.QuillonError] = []
    with LocalGateway("cid", SECRET) as gw, warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        gw.enqueue(Reply.token(TOKEN))
        base_url = gw.base_url

        def step(token: qb.AccessToken) -> None:
            # Into the refresh-ahead window: the held token is answered and a
            # refresh fails in the background.
            assert token.access_token == TOKEN
            gw.always(reply)
            clock.now = token.expires_at - 10

        def refreshed() -> bool:
            return gw.token_requests >= 2 and any(
                r.levelno == logging.WARNING for r in caplog.records
            )

        if flavour == "sync":
            with qb.Client(gw.config(), clock=clock, retries=0) as client:
                step(client.token())
                assert client.token().access_token == TOKEN
                _wait_for(refreshed)
                try:
                    client.fetch_token()
                except qb.QuillonError as exc:
                    failures.append(exc)
        else:

            async def run() -> None:
                async with qb.AsyncClient(gw.config(), clock=clock, retries=0) as client:
                    step(await client.token())
                    assert (await client.token()).access_token == TOKEN
                    for _ in range(500):
                        if refreshed():
                            break
                        await asyncio.sleep(0.01)
                    try:
                        await client.fetch_token()
                    except qb.QuillonError as exc:
                        failures.append(exc)

            asyncio.run(run())
    assert len(failures) == 1 and refreshed()
    exc = failures[0]
    assert exc.url is not None and exc.url.startswith(base_url)
    if reply.echo:  # what the page said is kept, the credential is not
        assert "Basic <redacted>" in exc.message
    warning = next(r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)
    assert "\n" not in warning and "\r" not in warning and len(warning) < 700
    texts = [str(exc), repr(exc), exc.message, str(exc.url), str(exc.location)]
    # httpcore's own debug trace prints response headers as they came (a
    # Location with a password in it): a third party's log, not written here.
    ours = [r for r in caplog.records if not r.name.startswith("httpcore")]
    assert any(r.name == "httpx" for r in ours)
    texts += [r.getMessage() for r in ours] + [str(w.message) for w in warned]
    basic = base64.b64encode(f"cid:{SECRET}".encode()).decode()
    for text in texts:
        for secret in (SECRET, TOKEN, basic):
            assert secret not in text, text


def _wait_for(condition: Callable[[], bool]) -> None:
    ends = time.monotonic() + 5
    while not condition() and time.monotonic() < ends:
        time.sleep(0.01)


@pytest.mark.parametrize(
    ("text", "kept", "gone"),
    [
        ("Authorization: Basic Y2lkOnNlY3JldA==", "Authorization: Basic", "Y2lkOnNlY3JldA"),
        ("bearer%20AT-xyz1 in a URL", "bearer%20", "AT-xyz1"),
        # An HTTP library's protocol error quoting an answer it could not read.
        ('illegal status line: b\'{"access_token": "tok-10-9f", "a": 1}\'', '"a": 1', "tok-10"),
        (f"the secret {SECRET} said plainly", "the secret", SECRET),
    ],
)
def test_redaction_of_shaped_and_known_secrets(text: str, kept: str, gone: str) -> None:
    from quillon_bo._redact import redact

    out = redact(text, [SECRET])
    assert kept in out and gone not in out
