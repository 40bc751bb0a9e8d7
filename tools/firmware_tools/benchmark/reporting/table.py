"""A plain table of text, the one layout of every table the bench prints."""


def table(headers, rows, align=None):
    """Lines of a plain table: the first column left-aligned, the others
    right-aligned unless align says otherwise ("<" or ">" per column)."""
    align = align or ["<"] + [">"] * (len(headers) - 1)
    cells = [[str(c) for c in headers]] + [[str(c) for c in row] for row in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    return ["  ".join(f"{c:{a}{w}}" for c, a, w in zip(r, align, widths)).rstrip()
            for r in cells]
