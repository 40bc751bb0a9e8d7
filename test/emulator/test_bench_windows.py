"""The bench's windows of the trained program, found by what it does, held
to what the emulator's own execution log and the disassembly say: the
opening and closing marks are stores, the others loads; the store that
marks a turn runs once an example and the feature load once a feature of
each (in int8, where quantize_features gathers eight features a pass with
a load each, the first feature's load once a pass); and the turn the
marks cut is as long as the log says between two runs of that store."""

import unittest

from firmware_tools.benchmark.tracing import windows
from firmware_tools.benchmark.tracing.trace import TraceCounter, traced_run
from firmware_tools.elf.image import Image
from firmware_tools.manifest import Manifest

MANIFEST = Manifest.of_tests()
# Double runs in software: its whole log would be some fifty million lines.
PRECISIONS = ("float", "int8")
# quantize_features' features a pass; a count under it runs one feature a
# turn of a plain loop.
FEATURES_A_PASS = 8


def feature_loads(precision, features):
    """Runs of the instruction that reads an example's first feature, per
    example: float copies each feature through one load; int8's pass reads
    its eight with a load each, and a count that is not a whole number of
    passes takes one pass more over the last eight."""
    if precision == "int8" and features >= FEATURES_A_PASS:
        return -(-features // FEATURES_A_PASS)
    return features


class Windows(unittest.TestCase):

    def test_each_mark_is_the_access_it_names(self):
        for precision in PRECISIONS:
            with self.subTest(precision=precision):
                image = Image(MANIFEST.elf("trained_default", precision))
                widths = windows.widths_of(image)
                self.assertEqual(len(widths), 3)
                marks = windows.find_marks(image, windows.accesses(image, len(widths) - 1))
                self.assertEqual([m.name for m in marks],
                                 ["opening", "input", "layer 1", "layer 2", "closing"])
                mnemonic = {i.address: i.mnemonic for i in image.disassembly}
                for m in marks:
                    kind = ("st", "vst", "push") if m.name in ("opening", "closing") \
                        else ("ld", "vld", "pop")
                    self.assertTrue(mnemonic[m.pc].startswith(kind), (m, mnemonic[m.pc]))

                # The whole run, as QEMU logs it: how often each address ran,
                # and the order from the opening's store on.
                log = TraceCounter(stop_at=image.idle_loop()[:1], keep_from=[marks[0].pc])
                traced_run(image, log, 300)
                runs = log.counts()
                examples = image.variable("raw_y")[0]
                self.assertEqual(runs[marks[0].pc], examples)
                self.assertEqual(runs[marks[1].pc],
                                 feature_loads(precision, widths[0]) * examples)
                # The log kept the instruction before the first store on; the
                # turn measured runs from the opening's run to the next store.
                kept = log.sequence[1:]
                store = marks[0].pc
                starts = [i for i, pc in enumerate(kept) if pc == store]
                counter = windows.traced_turn(image, len(widths) - 1, 300)
                self.assertEqual(counter.span("opening", "closing"),
                                 starts[marks[0].occurrence] - starts[marks[0].occurrence - 1])


if __name__ == "__main__":
    unittest.main()
