"""Start-up routes of the fake platform server: the catalogue report.

PUT /runtime/v1/catalog accepts any report with 204 (a script for the route replaces it).
"""

from aiohttp import web


def install(handler, respond):
    @handler("PUT", "/runtime/v1/catalog")
    async def catalog(platform, request, entry):
        return web.Response(status=204)
