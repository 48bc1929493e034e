#!/usr/bin/env python3
"""The reader drivers the site archive carries, on the real program: each
driver is chosen on the controller page (through lighttpd and postrelay),
a known card of its format is presented on reader 1 of the simulated board
(scripts/board wiegand or digits), and the access event the pages read
shows the number the card carries. The card frames are made here from the
formats' published layouts, apart from the code that writes the drivers.

    reader_drivers_test.py --build <folder of the programs> --source <top folder> --key-offset <n>
"""
import argparse
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_chain  # noqa: E402

ARGS = None
INSTALLER = os.environ.get("ZR5_WEB_INSTALLER_LOGIN", "brevane")


def wiegand(bits, fields, parities):
    """A frame of `bits` bits as the integer scripts/board takes (its lowest
    bit is the last bit sent). fields: (first wire bit, last wire bit,
    value), wire bit 1 sent first; parities: (parity bit, covered bits,
    'even' or 'odd'), computed in order."""
    wire = {}
    for first, last, value in fields:
        width = last - first + 1
        assert value < (1 << width)
        for i in range(width):
            wire[first + i] = (value >> (width - 1 - i)) & 1
    for bit, covered, kind in parities:
        ones = sum(wire.get(k, 0) for k in covered if k != bit)
        wire[bit] = ones % 2 if kind == "even" else 1 - ones % 2
    return sum(wire.get(k, 0) << (bits - k) for k in range(1, bits + 1))


def corporate(bits, company_bits, company, card):
    """HID corporate formats: bit 2 even over the bits 3, 4, 6, 7, ...;
    the last bit odd over 2, 3, 5, 6, ...; bit 1 odd over the whole frame."""
    even = [k for k in range(3, bits) if k % 3 != 2]
    odd = [k for k in range(2, bits) if k % 3 != 1]
    return wiegand(bits, [(3, 2 + company_bits, company), (3 + company_bits, bits - 1, card)],
                   [(2, even, "even"), (bits, odd, "odd"), (1, range(2, bits + 1), "odd")])


def standard(bits, fields):
    """Even parity first over the first half, odd parity last over the second."""
    half = bits // 2
    return wiegand(bits, fields, [(1, range(2, half + 1), "even"), (bits, range(half + 1, bits), "odd")])


# file, board command, expected card number
CASES = [
    ("CRD047.DRV", "wiegand 1 26 %X" % standard(26, [(2, 9, 0x10), (10, 25, 1)]), 0x10 << 16 | 1),
    ("WIE34.DRV", "wiegand 1 34 %X" % standard(34, [(2, 17, 1234), (18, 33, 56789)]), 1234 << 16 | 56789),
    ("CORP35.DRV", "wiegand 1 35 %X" % corporate(35, 12, 1000, 123456), 1000 << 20 | 123456),
    ("WIE37F.DRV", "wiegand 1 37 %X" % wiegand(37, [(2, 17, 4321), (18, 36, 300000)],
                                               [(1, range(2, 20), "even"), (37, range(19, 37), "odd")]),
     4321 << 19 | 300000),
    ("WIE37.DRV", "wiegand 1 37 %X" % wiegand(37, [(2, 36, 12345678901)],
                                              [(1, range(2, 20), "even"), (37, range(19, 37), "odd")]), 12345678901),
    ("CORP48.DRV", "wiegand 1 48 %X" % corporate(48, 22, 3000000, 5000000), 3000000 << 23 | 5000000),
    ("CSN32.DRV", "wiegand 1 32 DEADBEEF", 0xDEADBEEF),
    ("CSN56.DRV", "wiegand 1 56 123456789ABCDE", 0x123456789ABCDE),
    ("TRACK2.DRV", "digits 1 1234567890", 1234567890),
    ("TRACK2.DRV", "digits 1 4000123412341234", 4000123412341234),
    ("KEY4.DRV", "wiegand 1 4 7", 7),
]


class ReaderDrivers(unittest.TestCase):
    def test_each_site_driver_decodes_its_known_card(self):
        reason = site_chain.enter_private_network()
        if reason:
            self.fail(reason)
        chain = site_chain.SiteChain(ARGS.build, ARGS.source)
        try:
            chain.start_gateways()
            chain.start_program()
            chain.into_web_mode()
            web = site_chain.WebClient(chain, ARGS.key_offset)
            self.assertEqual(web.login(INSTALLER, INSTALLER).get("Access"), "Granted")
            # Card numbers shown whole, as 20 decimal digits.
            admin = web.request(FunctionCall="WebGetAdmin")
            self.assertEqual(web.request(**web.as_save(admin, "WebSaveAdmin", CF1="18")).get("Result"), "Success")
            listed = web.request(FunctionCall="GetComponentList")["ReaderDrivers"]["List"]
            seen = []
            failures = []
            for file_name, command, number in CASES:
                controller = web.request(FunctionCall="WebGetController")
                saved = web.request(**web.as_save(controller, "WebSaveController", DriverType1=file_name))
                self.assertEqual(saved.get("Result"), "Success", file_name)
                self.assertEqual(chain.board(command), "ok", command)
                text = "%020d" % number
                end = time.monotonic() + 10
                found = False
                while time.monotonic() < end and not found:
                    answer = web.request(FunctionCall="WebOperation", OperationType="GetEvents", ComponentNumber="1")
                    for event in answer.get("Events", []):
                        seen.append(event)
                        found = found or (event.get("Ct") == "Access" and event.get("Ex") == text)
                    time.sleep(0.2)
                if not found:
                    access = [e for e in seen if e.get("Ct") == "Access"][-3:]
                    failures.append("%s: %s did not read as %s; last access events: %s" %
                                    (file_name, command, text, json.dumps(access)))
            self.assertEqual(failures, [])
            # Every driver of the archive is offered by name.
            for name in ("Wiegand 26 bits", "Wiegand 34 bits", "Corporate 35 bits", "Wiegand 37 bits with facility",
                         "Wiegand 37 bits", "Corporate 48 bits", "Card serial number 32 bits",
                         "Card serial number 56 bits", "Clock and data track 2", "Keypad 4 bits per key"):
                self.assertIn(name, listed)
        finally:
            rc = chain.stop_program()
            log = chain.log()
            chain.close()
        self.assertEqual(rc, 0, log[-3000:])
        self.assertNotIn("ERROR: AddressSanitizer", log)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--key-offset", type=int, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
