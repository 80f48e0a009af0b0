"""A first look at the native core."""
import velkor._accel_core as core

print("native core available:", core.accel_available())
print("members:", ", ".join(core.__all__))
