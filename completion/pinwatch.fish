# fish completion for pinwatch PORT [SECONDS]: the first word completes to
# serial ports and the folders on the way to them, the second to nothing (no
# file is an interval), and nothing follows -h or --help.
#
# A port is a name that leads, through any links, to /dev/NAME where the
# kernel's tty NAME has a device behind it (/sys/class/tty/NAME/device):
# ttyS*, ttyUSB*, ttyACM*, ttyAMA* and their links under /dev/serial/, but
# not the consoles, pseudo-terminals, /dev/tty or /dev/null. Nothing is
# opened: opening a port reconfigures it and can drop DTR.
#
# _pinwatch_root, set by the tests alone, is a folder that stands in for /
# where absolute names and /sys are looked at.

# __pinwatch_isport NAME: whether NAME leads to a port.
function __pinwatch_isport
    set -l dev $_pinwatch_root/dev/
    set -l target (realpath -- $argv[1] 2>/dev/null); or return 1
    set -l name (string replace -- $dev '' $target)
    string match -q -- "$dev*" $target
    and not string match -q -- '*/*' $name
    and test -e $target -a -e $_pinwatch_root/sys/class/tty/$name/device
end

# __pinwatch_ports: the ports and folders in the folder of the word so far.
function __pinwatch_ports
    set -l dev $_pinwatch_root/dev/
    set -l word (commandline -ct)
    test -n "$word"; or set word /dev/
    set -l show (string replace -r -- '[^/]*$' '' $word)
    set -l look $show
    switch "$show"
        case '/*'
            set look $_pinwatch_root$show
        case '~/*'
            set look $HOME/(string sub -s 3 -- $show)
    end
    set -l above
    string match -q -- '/*' $look; and string match -q -- "$look?*" $dev; and set above 1
    for e in $look(string replace -r -- '.*/' '' $word)*
        set -l name (string replace -- $look '' $e)
        if test -d $e; and string match -q -- "$e/*" $dev; and not string match -q -- "$dev*" $e
            echo $show$name/
        else if set -q above[1]
            # nor are others above /dev searched (/proc and /usr are large)
        else if test -d $e
            # The folders found by stat, not tried as such, as */* would
            # try every name, ports among them.
            set -l below $e/*
            for n in $below
                test -d $n; and set -a below $n/*
            end
            for n in $below
                if __pinwatch_isport $n
                    echo $show$name/
                    break
                end
            end
        else if __pinwatch_isport $e
            echo $show$name
        end
    end
end

# The first word, whatever it is, is the only one completed: no files.
complete -c pinwatch -f
complete -c pinwatch -n 'test (count (commandline -opc)) -eq 1' -s h -l help -d 'print the usage'
complete -c pinwatch -n 'test (count (commandline -opc)) -eq 1' -a '(__pinwatch_ports)'
