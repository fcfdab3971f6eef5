import unittest

from harness import Server


class Smoke(unittest.TestCase):
    def test_serves_a_file_and_stops_on_interrupt(self):
        with Server() as srv:
            srv.write("a.txt", b"hello\n")
            r = srv.get("/a.txt")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b"hello\n")
            self.assertEqual(srv.stop(), 0)
