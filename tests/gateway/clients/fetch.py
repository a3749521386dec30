"""Fetches one URL through a proxy with requests or with httpx.

    fetch.py requests|httpx PROXY_URL URL

Prints "status N" and a line feed, then the body; or "error" and the failure.
Exits 0 only for status 200.
"""

import sys


def fetch_with_requests(proxy: str, url: str):
    import requests

    with requests.Session() as session:
        session.trust_env = False  # only the proxy given here
        response = session.get(url, proxies={"http": proxy, "https": proxy}, timeout=30)
        return response.status_code, response.content


def fetch_with_httpx(proxy: str, url: str):
    import httpx

    with httpx.Client(proxy=proxy, trust_env=False, timeout=30) as client:
        response = client.get(url)
        return response.status_code, response.content


def main() -> int:
    library, proxy, url = sys.argv[1:4]
    fetch = {"requests": fetch_with_requests, "httpx": fetch_with_httpx}[library]
    try:
        status, body = fetch(proxy, url)
    except Exception as error:  # the test reads what went wrong
        print(f"error {type(error).__name__}: {error}")
        return 3
    sys.stdout.write(f"status {status}\n")
    sys.stdout.flush()
    sys.stdout.buffer.write(body)
    return 0 if status == 200 else 4


if __name__ == "__main__":
    sys.exit(main())
