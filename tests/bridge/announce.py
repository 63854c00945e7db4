"""Announces receivers by mDNS until its standard input ends.

Usage: announce.py ADDRESS_LIST_JSON
The argument is a JSON list of [instance name, [IPv4 addresses], port]. Prints "announced"
once every service is registered.
"""

import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE_TYPE = "_tolvex-cast._tcp.local."


def main():
    services = json.loads(sys.argv[1])
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    infos = []
    try:
        for index, (name, addresses, port) in enumerate(services):
            info = ServiceInfo(SERVICE_TYPE, f"{name}.{SERVICE_TYPE}",
                               addresses=[socket.inet_aton(a) for a in addresses], port=port,
                               server=f"receiver-{index}.local.", properties={"v": "1"})
            # Unique names are chosen by the test; no renaming on a conflict.
            zc.register_service(info, allow_name_change=False)
            infos.append(info)
        print("announced", flush=True)
        sys.stdin.read()
    finally:
        for info in infos:
            zc.unregister_service(info)
        zc.close()


if __name__ == "__main__":
    main()
