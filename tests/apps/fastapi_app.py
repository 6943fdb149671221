"""A FastAPI app, with a Starlette route of its own, that knows nothing of
zel_sdk: its endpoints are measured only through ``--include``."""

from fastapi import FastAPI
from starlette.responses import PlainTextResponse
from starlette.routing import Route


async def plain(request):
    return PlainTextResponse("plain")


app = FastAPI(routes=[Route("/plain", plain)])


@app.get("/ping")
async def ping():
    return {"ping": "pong"}


@app.get("/items/{n}")
async def item(n: int):
    return {"item": await double(n)}


@app.get("/sync")
def sync_view():
    return {"sync": True}


async def double(n):
    return 2 * n
