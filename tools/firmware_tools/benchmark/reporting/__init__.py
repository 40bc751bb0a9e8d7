"""The bench's results for people: the terminal's tables, the README's
figures and their check, the goals' verdicts, the model card and the
plot."""
