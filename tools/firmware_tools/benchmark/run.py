"""tools/bench: what the firmware costs on QEMU's netduinoplus2.

Measures the shipped image beside the same program on newlib-nano, and a
sweep of network sizes built from the same source in each precision (double,
float, int8), each held to the host's model of the pass in its precision;
derives per precision what a larger network costs, and how near each comes
to what its arithmetic allows; links the largest network that fits RAM at
16, 32, 64 and 128 inputs in each precision (--fit); profiles the shipped
image; bounds its stack statically; prices one inference of every sweep
image and of the trained default in cycles, from the M4's timing tables;
prints the model card of the shipped program in each precision, with every
value's error against double. One
table per part on the terminal, everything in a JSON file, the sweep as a
plot.

The images come from the firmware build's manifest (--manifest): the
shipped program in every precision and on newlib-nano, and the sweep;
--picolibc and --newlib-nano name other files instead.

With --trained-only, the --trained programs are measured in every
precision the manifest builds them in, and nothing else: no shipped
image, no sweep, no fit, no cycle estimate (make bench MODEL= DATA=).

With --figures bench/figures.json the figures the README quotes are held
to the committed ones (figures.py): a line for each that differs, and exit
1 after everything is printed and written; --accept-figures DOCUMENT
rewrites the file from a run's --json document and measures nothing.

A wrong argument, image, manifest, figures file or output folder exits 2
before anything runs; a fault, a lock-up, a time limit passed, an output
that cannot be written, a value that differs from the host model or a
figure that differs from the committed one exits 1.
"""

import argparse
import dataclasses
import json
import math
import os
import sys
import threading
import time

from firmware_tools import output
from firmware_tools.arguments import DECIMAL, Parser, add_timeout, counted
from firmware_tools.benchmark.reporting import (card, figures as figures_module, plot, report,
                                                targets)
from firmware_tools.benchmark.pricing import cycles, inference_cycles
from firmware_tools.benchmark import derived, sweep
from firmware_tools.benchmark.fit import ram as fit_module
from firmware_tools.benchmark.tracing import stack_bound
from firmware_tools.benchmark.pricing.line import (BAUD, BITS_PER_BYTE, CLOCK_HZ,
                                                   CYCLES_PER_INSTRUCTION, IDLE_FRAMES,
                                                   MODELLED_PRECISION, frames_on_wire, line_model,
                                                   modelled, wire_time)
from firmware_tools.benchmark import measure as measure_module
from firmware_tools.benchmark import trained as trained_module
from firmware_tools.benchmark.fit import flash as flash_fit
from firmware_tools.benchmark.reporting import trained as trained_report
from firmware_tools.benchmark.measure import static_facts
from firmware_tools.benchmark.tracing.profiling import REGISTER_ACCESS, by_group
from firmware_tools.benchmark.results import (AccessorCalls, ComparisonRow, Document,
                                              FunctionShare, LineModel, Profile, RegisterAccess,
                                              Run, SweepRow)
from firmware_tools.board.errors import EmulatorError
from firmware_tools.board.process import end_on_hangup
from firmware_tools.board.qemu import QEMU
from firmware_tools.elf.image import Image, ImageError
from firmware_tools.elf.map import map_path
from firmware_tools.manifest import Manifest, ManifestError
from firmware_tools.network import NetworkImage
from firmware_tools.program import PRECISIONS, REFERENCE, SHIPPED, TOP

# What each image is measured for: the shipped image (profiled, its stack
# bounded), the same program on newlib-nano beside it, or a row of the sweep.
NEWLIB, SWEEP = "newlib-nano", "sweep"

TOP_FUNCTIONS = 12
# Below this share of the run, a cost is not worth a change of design.
NEGLIGIBLE = 0.05


def comparison_row(name, r):
    """The C library comparison's figures of one image (a Measurement)."""
    handed = r.handed
    wire = wire_time(len(handed))
    # The idle frame from the end of the bring-up, a few instructions after
    # USART2_Init's last store enabled the USART (from reset, if that step
    # never ran). Only double's instructions have a time in the model.
    timed = (line_model(handed, r.transmitter_enabled_by or 0)
             if handed and modelled(r.precision) else None)
    return ComparisonRow(
        c_library=name, image=r.image,
        flash_bytes=r.flash, static_ram_bytes=r.static_ram, peak_stack_bytes=r.stack_peak,
        heap_allocator_linked=r.heap_allocator_linked, heap_used_bytes=r.heap_used,
        instructions_to_first_byte=r.instructions_to_first_byte,
        instructions_to_idle=r.instructions_to_idle,
        bytes_on_line=r.bytes_on_line, output_complete=r.output_complete,
        values_match_model=r.values_match_model,
        printed_numbers_match_model=r.printed_numbers_match_model,
        frames_on_wire=frames_on_wire(len(handed)), wire_time_s=wire,
        modelled_time_to_last_stop_bit_s=timed,
        ratio_to_line_limit=timed / wire if timed is not None else None,
    )


def scaling_row(r, reference=None):
    """A SweepRow for the document: a Measurement without its bulky parts;
    with the double build's values of the same network (reference), how
    far this row's lie from them."""
    return SweepRow(
        **{f.name: getattr(r, f.name) for f in dataclasses.fields(Run)},
        groups=by_group(r.profile),
        top_functions=[FunctionShare(f.name, f.instructions, f.share) for f in r.profile[:5]],
        per_mac=derived.per_mac_split(r),
        vs_double=(None if reference is None else
                   card.errors_vs_reference(r.values, r.element_kinds, reference,
                                            r.int8_scheme)))


def register_access(shipped):
    accessors = [f for f in shipped.profile if f.group == REGISTER_ACCESS]
    instructions = sum(f.instructions for f in accessors)
    calls = sum(f.calls for f in accessors)
    total = shipped.instructions_to_idle
    frames = frames_on_wire(shipped.bytes_on_line)
    share = (instructions + calls) / total
    seconds = CYCLES_PER_INSTRUCTION / CLOCK_HZ if modelled(shipped.precision) else None
    return RegisterAccess(
        functions=[AccessorCalls(f.name, f.calls, f.instructions) for f in accessors],
        calls=calls, instructions=instructions, share=instructions / total,
        with_calls=instructions + calls, with_calls_share=share,
        core_time_s=total * seconds if seconds else None,
        accessor_time_s=(instructions + calls) * seconds if seconds else None,
        frames_on_wire=frames, wire_time_s=wire_time(shipped.bytes_on_line),
        verdict=(
            f"Negligible: the accessors and their calls are {100 * share:.1f} % of the "
            "instructions to the idle loop, and the core then waits on the line for "
            f"{frames} frames ({IDLE_FRAMES} idle, {shipped.bytes_on_line} bytes)."
            if share < NEGLIGIBLE else
            f"They matter: {100 * share:.1f} % of the instructions to the idle loop."))


def from_top(path):
    """A path as the document gives it: from the top of the tree when it lies
    inside it, whole when not."""
    whole = os.path.abspath(path)
    inside = os.path.commonpath([whole, TOP]) == TOP
    return os.path.relpath(whole, TOP) if inside else whole


def profile(shipped):
    return Profile(
        image=from_top(shipped.image), instructions=shipped.instructions_to_idle,
        attribution="QEMU's count per address, to the ELF symbol that starts last at or "
                    "before it; groups by the object file in the linker map; with "
                    "callees: a shadow call stack over the run in order",
        functions=shipped.profile, groups=by_group(shipped.profile))


def parse(argv):
    parser = Parser(prog="bench", description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", help="the firmware build's manifest.json: the shipped "
                                           "program's images and the sweep's")
    parser.add_argument("--picolibc", help="the shipped image (default: the manifest's)")
    parser.add_argument("--newlib-nano", help="the same program on newlib-nano (default: the "
                                              "manifest's)")
    parser.add_argument("--fit", action="store_true",
                        help="link the largest network that fits RAM, as targets of the "
                             "manifest's build")
    parser.add_argument("--trained", action="append", default=[], metavar="PROGRAM[:NAME]",
                        help="a trained program of the manifest to bench in every precision "
                             "(again for another), shown as NAME when given")
    parser.add_argument("--trained-only", action="store_true",
                        help="measure the --trained programs and nothing else: no shipped "
                             "image, no sweep, no fit, no cycle estimates")
    parser.add_argument("--started-at", type=moment, metavar="SECONDS",
                        help="with --trained-only, when the make goal began (date +%%s.%%N): "
                             "the run's time is printed as a goal")
    parser.add_argument("--json", help="where to write the figures")
    parser.add_argument("--plot", help="where to draw the sweep (PNG, by gnuplot; its data "
                                       "and script go beside it as .dat and .gp)")
    parser.add_argument("--figures", metavar="FILE",
                        help="the committed figures the README quotes (bench/figures.json): "
                             "fail on every fresh one that differs")
    parser.add_argument("--accept-figures", metavar="DOCUMENT",
                        help="measure nothing: rewrite --figures FILE from the figures of "
                             "a run's --json DOCUMENT, for every key the README marks")
    parser.add_argument("--jobs", type=counted(1, 4096), default=os.cpu_count() or 2)
    add_timeout(parser, f"each image's idle loop (its traced run gets "
                        f"{measure_module.TRACE_SLOWDOWN} times as long)")
    args = parser.parse_args(argv)
    if args.accept_figures:
        if not args.figures:
            parser.error("--accept-figures rewrites the file of --figures FILE")
        return args
    if not (args.manifest or args.picolibc):
        parser.error("takes --manifest MANIFEST, or --picolibc IMAGE")
    if args.fit and not args.manifest:
        parser.error("--fit links in the build of --manifest MANIFEST")
    if args.trained and not args.manifest:
        parser.error("--trained names a program of --manifest MANIFEST")
    if args.started_at is not None and not args.trained_only:
        parser.error("--started-at times a run of --trained-only")
    if args.trained_only:
        if not args.trained:
            parser.error("--trained-only measures the programs of --trained PROGRAM")
        given = [name for name, value in (("--picolibc", args.picolibc),
                                          ("--newlib-nano", args.newlib_nano),
                                          ("--fit", args.fit), ("--plot", args.plot),
                                          ("--figures", args.figures)) if value]
        if given:
            parser.error(f"--trained-only measures the trained programs alone, so {given[0]} "
                         "has nothing to work on")
    return args


def moment(text):
    """A time as seconds since 1970 (date +%s.%N), after 2001."""
    value = float(text) if DECIMAL.fullmatch(text) else math.nan
    if not 1e9 <= value < 1e11:
        raise argparse.ArgumentTypeError(f"takes seconds since 1970 (date +%s.%N), not "
                                         f"{text!r}")
    return value


class Refused(ValueError):
    """Something the user named that the bench cannot work with."""


def check_outputs(args):
    """Raises output.NoFolder or Refused for an output the run could not
    write, before the run."""
    if args.json:
        output.check(args.json)
    if args.plot:
        base, extension = os.path.splitext(args.plot)
        if extension in (".dat", ".gp"):
            raise Refused(f"--plot names the picture, not its {extension} file: {args.plot}")
        for path in (args.plot, base + ".dat", base + ".gp"):
            output.check(path)


def check_map(image):
    """Refused unless the linker's map lies beside an image: the profile
    and the stack bound read it."""
    if not os.path.isfile(map_path(image)):
        raise Refused(f"no linker map beside {image.path}: {map_path(image)} is missing")


def label(program, precision, c_library="picolibc"):
    """The one name of an image in the bench's lines and rows: its program
    and precision, and its C library when it is not picolibc."""
    on = "" if c_library == "picolibc" else f" on {c_library}"
    return f"{program} in {precision}{on}"


def images(args):
    """([{role, image, program, precision, c_library}] to measure: the
    shipped image first (role shipped), the same program on newlib-nano
    (newlib-nano), then the sweep (sweep), the shipped program's other
    precisions leading it; and the manifest, or None). A precision is None
    where no manifest says it: the image's own facts do (labelled)."""
    try:
        return _images(args)
    except ManifestError as e:
        raise Refused(str(e)) from None


def _images(args):
    manifest = Manifest.load(args.manifest) if args.manifest else None
    picolibc = args.picolibc or manifest.elf(SHIPPED)
    listed = [{"role": SHIPPED, "image": picolibc, "program": SHIPPED,
               "precision": None if args.picolibc else REFERENCE, "c_library": "picolibc"}]
    newlib = args.newlib_nano
    if newlib is None and manifest is not None:
        newlib = next((e.elf for e in manifest.select(SHIPPED, c_library="newlib-nano")), None)
    if newlib:
        listed.append({"role": NEWLIB, "image": newlib, "program": SHIPPED,
                       "precision": None if args.newlib_nano else REFERENCE,
                       "c_library": "newlib-nano"})
    if manifest is not None:
        sweep_entries = [e for e in manifest.select(program=SHIPPED, c_library="picolibc")
                         if e.precision != REFERENCE]
        # The trained programs among the bench's images are measured as such.
        trained = {_named(p)[0] for p in args.trained}
        sweep_entries += [e for e in manifest.select(group="bench", c_library="picolibc")
                          if e.program != SHIPPED and e.program not in trained]
        listed += [{"role": SWEEP, "image": e.elf, "program": e.program,
                    "precision": e.precision, "c_library": "picolibc"} for e in sweep_entries]
    return listed, manifest


def labelled(listed, facts):
    """Each entry with its label, its precision from its image's facts
    (ImageFacts, one per entry) where the manifest gave none."""
    result, taken = [], set()
    for entry, fact in zip(listed, facts):
        entry = dict(entry, precision=entry["precision"] or fact.precision)
        name = label(entry["program"], entry["precision"], entry["c_library"])
        # An image named on the command line may be one the manifest lists.
        entry["label"] = name if name not in taken else f"{name} ({entry['image']})"
        taken.add(entry["label"])
        result.append(entry)
    return result


def reference_values(results, entries):
    """{label: the double build's values of the same program} for every
    float and int8 image of the sweep."""
    doubles = {e["program"]: e["label"] for e in entries
               if e["precision"] == REFERENCE}
    doubles.setdefault(SHIPPED, label(SHIPPED, REFERENCE))
    result = {}
    for e in entries:
        if e["precision"] == REFERENCE:
            continue
        twin = doubles.get(e["program"])
        if twin in results:
            result[e["label"]] = results[twin].values
    return result


def _named(program):
    """(the manifest's program, the name the bench shows) of a --trained."""
    found, _, shown = program.partition(":")
    return found, shown or found


def trained_entries(manifest, programs):
    """[(program, precision, elf, description)] of each trained program
    named, in every precision the manifest builds it in; program is the
    name shown."""
    result = []
    for program in programs:
        found, shown = _named(program)
        entries = [e for e in manifest.select(program=found, c_library="picolibc")]
        if not entries:
            raise Refused(f"the manifest has no trained program {found}")
        for e in sorted(entries, key=lambda e: PRECISIONS.index(e.precision)):
            if not os.path.isfile(e.elf):
                raise Refused(f"{e.elf} is not built")
            result.append((shown, e.precision, e.elf, e.description))
    return result


def kernel_cycles(estimates):
    """{(precision, inputs): high cycles a MAC} of the hidden layer's
    product in the sweep's generated networks (InferenceCycles), for the
    trained layers' products to be held to."""
    return {(e.precision, e.features): e.layers[0].high_per_mac for e in estimates
            if not e.network.endswith("trained")}


def trained_refusals(entries):
    """{program: {precision: why}} of the precisions each trained program
    is not built in."""
    built, description = {}, {}
    for program, precision, _, path in entries:
        built.setdefault(program, []).append(precision)
        description[program] = path
    try:
        return {p: trained_module.refusals(description[p], built[p]) for p in built}
    except ValueError as e:  # the description's files, as the generator read them
        raise Refused(str(e)) from None


def _measure_trained(job):
    program, precision, elf, description, timeout = job
    return trained_module.measure(program, precision, elf, description, timeout)


def measure_trained(entries, jobs, timeout):
    """{program: [TrainedRow] in precision order, held to double's}."""
    if not entries:
        return {}
    count = len(entries)
    sweep.say(f"bench: measuring {count} trained image{'' if count == 1 else 's'}")
    with sweep.workers(max(1, min(jobs, 3))) as pool:
        rows = list(pool.map(_measure_trained, [(*e, timeout) for e in entries]))
    result = {}
    for r in rows:
        result.setdefault(r.program, []).append(r)
    return {p: trained_module.with_double(rs) for p, rs in result.items()}


def trained_estimates(entries):
    """{program: [FlashFit]} of F-H-1 at 64 inputs and at the network's own
    width, and of 64-H-H-1, from each precision's code beside its arrays,
    not linked."""
    rows = {}
    for program, precision, elf, _ in entries:
        rows.setdefault(program, []).append(
            trained_module.image_sizes(program, precision, elf))
    # The fit links networks of the trained default's code (or of the one
    # program named), not again for each of the bench's other networks.
    return {program: flash_fit.estimates(rs) + flash_fit.deep_estimates(rs)
            if program == TRAINED_DEFAULT or len(rows) == 1
            else [] for program, rs in rows.items()}


# The trained network whose inference the bench prices, in every precision.
TRAINED_DEFAULT = "trained_default"


def trained_cycle_estimates(manifest, timeout, found, failed):
    """In a thread: the InferenceCycles of the trained default in each
    precision the manifest lists into found, or the first failure's line
    into failed."""
    if manifest is None:
        return
    try:
        for e in manifest.select(program=TRAINED_DEFAULT, c_library="picolibc"):
            found.append(inference_cycles.of_trained_image(
                e.elf, label(e.program, e.precision), e.precision,
                measure_module.starts_by_name, timeout * measure_module.TRACE_SLOWDOWN))
    except (EmulatorError, ImageError, ValueError) as e:
        failed.append(str(e))


def accept_figures(document_path, figures_path):
    """Rewrites the committed figures from a run's document: exit 0, 2
    when the document is no bench document or lacks a figure the README
    marks, 1 when the file cannot be written."""
    try:
        with open(document_path, encoding="utf-8") as f:
            document = json.load(f)
        with open(figures_module.README, encoding="utf-8") as f:
            readme = f.read()
        fresh = figures_module.accepted(document, readme)
    except OSError as e:
        print(f"bench: {document_path}: {e.strerror or e}", file=sys.stderr)
        return 2
    except (ValueError, KeyError, TypeError, AttributeError) as e:
        if not isinstance(e, figures_module.FiguresError):
            e = f"{document_path} is no document of a bench run ({type(e).__name__}: {e})"
        print(f"bench: {e}", file=sys.stderr)
        return 2
    try:
        figures_module.save(figures_path, figures_module.run_of(document), fresh)
    except output.OutputError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    print(f"{len(fresh)} figures written to {figures_path}; bring README.md to them "
          "(make test holds it)")
    return 0


def trained_only(args):
    """The --trained programs measured in every precision the manifest
    builds them in, and nothing else; their section of the text, and the
    document of --json: {"trained": [{"rows", "fit_in_flash", "goals"}]}."""
    try:
        check_outputs(args)
        entries = trained_entries(Manifest.load(args.manifest), args.trained)
        refused = trained_refusals(entries)
    except (output.NoFolder, Refused, ManifestError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 2
    try:
        trained_rows = measure_trained(entries, args.jobs, args.timeout)
    except (EmulatorError, ImageError, ValueError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    document = {"trained": []}
    for program, rows in trained_rows.items():
        print()
        print("\n".join(trained_report.report(rows, refused=refused.get(program))))
        document["trained"].append(
            {"rows": [r.to_json() for r in rows], "fit_in_flash": [],
             "refused": refused.get(program, {}),
             "goals": [g.to_json() for g in trained_module.goals(
                 rows, (), program == trained_module.DEFAULT_PROGRAM)
                 + trained_module.other_goals(rows, refused.get(program))]})
    if args.started_at is not None:
        goal = trained_module.bench_time_goal(time.time() - args.started_at)
        document["run_time"] = goal.to_json()
        print()
        print("\n".join(trained_report.goal_lines([goal])))
    try:
        if args.json:
            output.write(args.json, json.dumps(document, indent=1))
            print(f"\nFigures written to {args.json}")
    except output.OutputError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    args = parse(argv)
    if args.accept_figures:
        return accept_figures(args.accept_figures, args.figures)
    end_on_hangup()
    if args.trained_only:
        return trained_only(args)

    # Each image is read once here, for what it says without running; the
    # workers that boot them open their own. The outputs' folders are
    # checked first, so that nothing fails after the whole run.
    try:
        check_outputs(args)
        committed = figures_module.load(args.figures) if args.figures else None
        listed, manifest = images(args)
        facts = []
        for entry in listed:
            image = NetworkImage(entry["image"])
            facts.append(static_facts(image))
            check_map(image)
        listed = labelled(listed, facts)
        facts = {e["label"]: f for e, f in zip(listed, facts)}
        trained_images = trained_entries(manifest, args.trained)
        refused = trained_refusals(trained_images)
    except (ImageError, output.NoFolder, Refused, figures_module.FiguresError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 2
    # The sweep: every image but the two of the C library comparison.
    networks = [e for e in listed if e["role"] == SWEEP]
    shipped_label = listed[0]["label"]

    # The fit links networks as targets of the build, while the board runs.
    fits = []
    fit_error = []
    checker = None
    trained_fits = trained_estimates(trained_images)
    if args.fit:
        def check():
            try:
                linker = fit_module.Linker(manifest.build, max(1, args.jobs // 2))
                fits.extend(fit_module.find(manifest.precisions(SHIPPED),
                                            facts[shipped_label].examples, linker.link))
                if trained_fits:
                    sweep.say("bench: linking the trained program's networks at the edge "
                              "of flash")
                for program, estimated in trained_fits.items():
                    trained_fits[program] = flash_fit.settle(estimated, linker.link)
                linker.forget_the_rest()
            except Exception as e:  # reported below, after the measurements
                fit_error.append(str(e))
        checker = threading.Thread(target=check)
        checker.start()

    # The trained default's cycles, from traced runs of their own beside the
    # sweep's.
    trained_cycles, trained_error = [], []
    trained = threading.Thread(target=trained_cycle_estimates,
                               args=(manifest, args.timeout, trained_cycles, trained_error))
    trained.start()

    # Only the shipped image's run is short enough to keep in order, for the
    # instructions of each function with what it calls.
    jobs = [(e["label"], e["image"], e["role"] == SHIPPED, sweep.work(facts[e["label"]]))
            for e in listed]
    sweep.say(f"bench: measuring {len(jobs)} images, {args.jobs} at a time")

    def join():
        if checker is not None:
            checker.join()
        trained.join()

    # Ctrl-C does not wait for the threads: the bench ends at once
    # (arguments.command), and their boards with it.
    try:
        results = sweep.run_all(jobs, args.jobs, args.timeout)
    except (EmulatorError, cycles.UnpricedInstruction, ValueError) as e:
        join()
        print(f"bench: {e}", file=sys.stderr)
        return 1
    join()
    if trained_error:
        print(f"bench: {trained_error[0]}", file=sys.stderr)
        return 1
    shipped = results[shipped_label]
    references = reference_values(results, networks)

    rows = [shipped] + [results[e["label"]] for e in networks]
    # The shipped image's own bound: every object of the build has its call
    # graph beside it (-fcallgraph-info=su).
    shipped_image = listed[0]["image"]
    shipped_card = card.model_card(shipped)
    doc = Document(
        qemu=QEMU,
        model=LineModel(clock_hz=CLOCK_HZ, cycles_per_instruction=CYCLES_PER_INSTRUCTION,
                        cycles_per_instruction_of=MODELLED_PRECISION, baud=BAUD,
                        bits_per_byte=BITS_PER_BYTE),
        results=[comparison_row(e["c_library"], results[e["label"]])
                 for e in listed if e["role"] != SWEEP],
        scaling=[scaling_row(r, references.get(r.label)) for r in rows],
        derived={precision: derived.marginal_costs(group, shipped.examples)
                 for precision, group in derived.by_precision(rows).items()},
        fit=fits,
        fit_error=fit_error[0] if fit_error else None,
        near_limit=targets.near_limit(rows, shipped.examples, fits) + targets.shipped_int8(
            {e["precision"]: results[e["label"]] for e in listed
             if e["program"] == SHIPPED and e["c_library"] == "picolibc"}),
        profile=profile(shipped),
        register_access=register_access(shipped),
        stack_bound=dataclasses.replace(
            stack_bound.image_bound(Image(shipped_image),
                                    os.path.dirname(os.path.abspath(shipped_image))),
            image=from_top(shipped_image)),
        model_card=shipped_card,
        model_cards=[shipped_card] + [
            card.model_card(results[e["label"]], references.get(e["label"]))
            for e in networks if e["program"] == SHIPPED],
        cycles=[r.cycles for r in rows if r.cycles is not None] + trained_cycles)

    try:
        trained_rows = measure_trained(trained_images, args.jobs, args.timeout)
    except (EmulatorError, ValueError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1

    print()
    print(report.everything(doc))
    kernels = kernel_cycles(doc.cycles)
    for rows in trained_rows.values():
        print()
        print("\n".join(trained_report.report(rows, trained_fits[rows[0].program],
                                               refused=refused.get(rows[0].program),
                                               kernels=kernels)))
    notes = []
    for precision, d in doc.derived.items():
        if d.layout_mismatches:
            notes.append(f"the globals of {', '.join(d.layout_mismatches)} ({precision}) do "
                         "not take the bytes the layout's formula says")
    if not doc.stack_bound.callgraph_files:
        notes.append(f"no call graphs beside {shipped_image}: its stack bound is the "
                     "disassembly's estimate alone")
    for f in fits:
        if f.layout_bytes_per_hidden_node not in (None, f.bytes_per_hidden_node):
            notes.append(f"the fit at {f.features} inputs in {f.precision}: a node takes "
                         f"{f.bytes_per_hidden_node} B as linked, "
                         f"{f.layout_bytes_per_hidden_node} B by the layout's formula")
    if fit_error:
        notes.append(f"the fit could not be checked by linking: {fit_error[0]}")
    for r in results.values():
        if r.steps_not_found:
            notes.append(f"{r.label}: no function found for the steps "
                         + ", ".join(r.steps_not_found))
    mismatched = [r.label for r in results.values() if not r.matches_model]
    if mismatched:
        notes.append("the globals or printed numbers differ from the host model: "
                     + ", ".join(mismatched))
    for note in notes:
        print(f"bench: {note}", file=sys.stderr)

    document = doc.to_json()
    document["trained"] = [
        {"rows": [r.to_json() for r in rows],
         "fit_in_flash": [f.to_json() for f in trained_fits[program]],
         "refused": refused.get(program, {}),
         "goals": [g.to_json() for g in trained_module.goals(
             rows, trained_fits[program], program == trained_module.DEFAULT_PROGRAM)
             + trained_module.other_goals(rows, refused.get(program), kernels)]}
        for program, rows in trained_rows.items()]
    try:
        if args.json:
            output.write(args.json, json.dumps(document, indent=1))
            print(f"\nFigures written to {args.json}")
        if args.plot and doc.scaling:
            if plot.plot(doc.scaling, shipped.examples, args.plot):
                print(f"Plot drawn to {args.plot}")
            else:
                print("bench: gnuplot is not installed; no plot", file=sys.stderr)
    except output.OutputError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    differ = False
    if committed is not None:
        lines, checked = figures_module.held(*committed, document)
        for line in lines:
            print(f"bench: {line}", file=sys.stderr)
        differ = checked and bool(lines)
        if differ:
            accept = (f"tools/bench --figures {args.figures} --accept-figures {args.json}"
                      if args.json else f"a run with --json DOCUMENT, then tools/bench "
                      f"--figures {args.figures} --accept-figures DOCUMENT")
            print(f"bench: {len(lines)} of the README's figures differ from {args.figures}; "
                  f"to take the fresh ones: {accept}, then bring README.md to them",
                  file=sys.stderr)
    return 1 if mismatched or differ else 0
