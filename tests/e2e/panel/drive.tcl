# Runs the real panel (the script the server handed to "wish", saved beside
# this driver by the stand-in wish), then plays the user's steps named in
# $::env(PANEL_STEPS) through the panel's own widgets. Before each step it
# waits for the file go.STEP in $::env(PANEL_DIR); after it, it writes
# done.STEP there with the panel's text area. The panel then lives on
# until its server ends.
set dir $::env(PANEL_DIR)
source [file join $dir script.tcl]

proc wait_file {path ms} {
	for {set i 0} {$i < $ms / 50 && ![file exists $path]} {incr i} {
		after 50
		update
	}
	return [file exists $path]
}

proc text_area {} {
	if {[winfo exists .text]} {return [.text get 1.0 end]}
	return ""
}

proc menu_item {menu label} {
	set m .mb.$menu.m
	$m invoke [$m index $label]
}

proc step_setpass {} {
	# The dialog's instruction: a password, "Accept Connections", Apply.
	.props.fpasswd.e insert 0 $::env(PANEL_PASSWORD)
	.props.connections select
	.props.b.apply invoke
}

foreach step $::env(PANEL_STEPS) {
	if {![wait_file [file join $dir go.$step] 30000]} {exit 2}
	switch -glob -- $step {
		setpass {step_setpass}
		default {
			lassign [split $step .] menu label
			menu_item $menu $label
		}
	}
	update
	set f [open [file join $dir done.$step] w]
	puts $f [text_area]
	close $f
}
