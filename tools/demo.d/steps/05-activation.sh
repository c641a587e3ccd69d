# Sourced by the scenario, first of the day's steps. The camera's activation with the production
# programs (sim/controller/activation.cpp): no certificates, pomrell announces it in sim-controller's
# waiting room and is claimed (certificates, time, zone); the format unit runs brimsel (the storage
# passphrase), drasmol on a card image as far as this kernel allows (no device-mapper) and morsk
# (until the mount is active); ranfel's docked target and the reboot are recorded. Its failure is
# recorded in the summary; the day still goes on.

# The controller that claims the camera keeps its PKI in /run/demo-controller for the docking.
run_step activation "the activation" 240 sim-activation --controller /run/demo-controller
