#!/usr/bin/env python3
"""pymodbus's Modbus TCP server, as an independent peer for the gateway lines.

It serves holding registers for each unit of a JSON file,
{"UNIT": {"from": ADDRESS, "values": [...]}}, framed as Modbus TCP
(--framer socket) or as RTU frames over the TCP stream (--framer rtu), and
prints the URL a master reaches it by once it listens. A unit the file does
not hold gets no answer: Debian's pymodbus drops its requests unread.
"""
import argparse
import asyncio
import json

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


async def serve(arguments):
    with open(arguments.registers, encoding="utf-8") as file:
        blocks = json.load(file)
    slaves = {
        int(unit): ModbusSlaveContext(hr=ModbusSequentialDataBlock(block["from"], block["values"]), zero_mode=True)
        for unit, block in blocks.items()
    }
    framer = ModbusRtuFramer if arguments.framer == "rtu" else ModbusSocketFramer
    server = ModbusTcpServer(ModbusServerContext(slaves=slaves, single=False), framer=framer,
                             address=("127.0.0.1", arguments.port), allow_reuse_address=True)
    serving = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    scheme = "rtu-over-tcp" if arguments.framer == "rtu" else "tcp"
    print(f"{scheme}://127.0.0.1:{port}", flush=True)
    await serving


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--framer", choices=["socket", "rtu"], required=True)
    parser.add_argument("--registers", required=True, help="the units' register blocks, a JSON file")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 takes a free one")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
