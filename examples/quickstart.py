"""Placeholder main job: replaced by the archive search example."""
import zovur

print("zovur", zovur.__version__)
