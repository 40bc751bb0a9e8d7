"""The model card of a measured network: its layers and their shapes, what
one pass costs, and how far every value the target computed lies from the
host's model of the pass."""

# Where each layer's values and weights live in the image.
LAYERS = (
    # name, values, weights, activation
    ("input", "train_x_eg1", None, "scaled by the largest feature"),
    ("hidden", "a1_eg1", "syn0", "sigmoid"),
    ("output", "yhat_eg1", "syn1", "sigmoid"),
)


def layers(features, hidden, outputs=1):
    """[{layer, nodes, weights shape, macs, parameters, activation}]: dense
    layers without biases; a weight matrix has a row per node of its layer
    and a column per node of the layer before."""
    widths = {"input": features, "hidden": hidden, "output": outputs}
    result, before = [], None
    for name, values, weights, activation in LAYERS:
        width = widths[name]
        row = {"layer": name, "nodes": width, "values": values, "activation": activation}
        if weights is not None:
            row.update({"weights": weights, "weights_shape": [width, before],
                        "macs": width * before, "parameters": width * before})
        result.append(row)
        before = width
    return result


def largest_difference(ulps):
    """(global, ulps) of the largest host-versus-target difference; the
    first such global in the pass's order when several tie."""
    known = [(name, u) for name, u in ulps.items() if u is not None]
    return max(known, key=lambda item: item[1], default=(None, 0))


def model_card(row):
    """The card of one measured image (a measure.measure() result)."""
    f, h, o = row["features"], row["hidden"], row["outputs"]
    worst = largest_difference(row["ulps"])
    return {
        "network": row["network"],
        "examples": row["examples"],
        "arithmetic": "IEEE-754 double, in software (the FPU is single precision)",
        "layers": layers(f, h, o),
        "macs": row["macs"],
        "parameters": row["parameters"],
        "weight_bytes": row["weight_bytes"],
        "activation_bytes": row["activation_bytes"],
        "flash": row["flash"],
        "static_ram": row["static_ram"],
        "stack_peak": row["stack_peak"],
        "instructions": row["instructions"],
        "host_vs_target_ulps": row["ulps"],
        "largest_difference": {"global": worst[0], "ulps": worst[1]},
        "bit_identical": worst[1] == 0,
        "report_matches_model": row["matches_model"],
        "report": row["output"],
    }
