// gobpeer stands in for the sibling query-capture agent in tests. It speaks
// the typed record stream with Go's own encoding/gob, so the C++ encoder and
// decoder are checked against the reference implementation of the format.
//
//	gobpeer check KIND      decode KIND values from stdin; exit 0 when they equal the expected list
//	gobpeer encode KIND     write the expected list of KIND values to stdout
//	gobpeer capture SOCKET  dial the unix socket; print each MetricAgentData received as a JSON
//	                        line on stdout; send each JSON QuerySample line of stdin; on stdin's
//	                        end close the writing side and wait for the agent to close
//
// The expected values are mirrored in tests/peers/gobpeer/records.h and in the
// link's tests; keep them in step.
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"reflect"
)

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

type Point struct{ X, Y int }

type Pt struct{ X, Y int }

type Holder struct {
	I interface{}
	N int
}

type Leaf struct{ V int }

type RuleResult struct {
	Rule   string
	Result int32
}

type ExplainError struct {
	Code    int
	Message string
}

// The QuerySample of the format reference's vectors.
type Sample struct {
	Query       uint64
	Db          string
	User        string
	Origin      string
	Host        uint64
	Ts          int64
	Text        []byte
	Truncated   bool
	Plan        interface{}
	FailedRules []RuleResult
	Extra       map[string][]byte
	Err         *ExplainError
}

type Node struct {
	V    int
	Next *Node
}

type Rich struct {
	B      bool
	I8     int8
	I32    int32
	I64    int64
	U16    uint16
	U64    uint64
	F32    float32
	F64    float64
	C128   complex128
	S      string
	Raw    []byte
	Strs   []string
	Arr    [3]int64
	M      map[string]int64
	Nested map[int64][]Point
	Ptr    *Point
	OptInt *int64
	Anys   []interface{}
	Inner  Point
}

// The query-capture link's records.
type LinkRuleResult struct {
	Id      string
	Message string
}

type LinkExplainError struct {
	Code    int64
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []LinkRuleResult
	ExplainError    *LinkExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

func init() {
	gob.Register(Pt{})
}

func fullSample() Sample {
	return Sample{
		Query: 0xC0FFEE, Db: "shop", User: "app", Origin: "10.0.0.7:5501", Host: 42, Ts: 1700000000,
		Text: []byte("SELECT 1"), Truncated: true, Plan: "full scan",
		FailedRules: []RuleResult{{"no-index", -1}, {"select-star", 2}},
		Extra:       map[string][]byte{"k": {0x01, 0xff}},
		Err:         &ExplainError{1064, "syntax"},
	}
}

func fullRich() Rich {
	five := int64(5)
	return Rich{
		B: true, I8: -128, I32: -70000, I64: -1 << 63, U16: 65535, U64: 1<<64 - 1,
		F32: 1.5, F64: -2.5, C128: complex(1, 2), S: "h\u00e9llo", Raw: []byte{0x00, 0xff, 0x10},
		Strs: []string{"a", "", "c"}, Arr: [3]int64{1, 0, -2}, M: map[string]int64{"one": 1},
		Nested: map[int64][]Point{7: {{1, 2}, {}}}, Ptr: &Point{}, OptInt: &five,
		Anys:  []interface{}{"x", nil, int(-3), Pt{3, 4}},
		Inner: Point{9, 8},
	}
}

// expected gives, per kind, a fresh value to decode into and the list of values.
func expected(kind string) (func() interface{}, []interface{}) {
	switch kind {
	case "mad":
		return func() interface{} { return &MetricAgentData{} }, []interface{}{
			&MetricAgentData{1, "sql_mode", "STRICT"},
			&MetricAgentData{2, "max_connections", "151"},
			&MetricAgentData{0, "x", ""},
		}
	case "sample":
		second := fullSample()
		second.Truncated, second.Plan, second.FailedRules, second.Extra, second.Err = false, nil, nil, nil, nil
		first := fullSample()
		return func() interface{} { return &Sample{} }, []interface{}{&first, &second}
	case "holder":
		return func() interface{} { return &Holder{} }, []interface{}{
			&Holder{Pt{1, 2}, 1}, &Holder{"hi", 7}, &Holder{nil, 3}, &Holder{int(-5), 0}, &Holder{Pt{3, 4}, 2},
		}
	case "rich":
		r := fullRich()
		return func() interface{} { return &Rich{} }, []interface{}{&r, &Rich{}}
	case "node":
		return func() interface{} { return &Node{} }, []interface{}{&Node{1, &Node{2, nil}}}
	}
	fmt.Fprintln(os.Stderr, "unknown kind", kind)
	os.Exit(2)
	return nil, nil
}

func check(kind string) int {
	fresh, want := expected(kind)
	dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
	for i := 0; ; i++ {
		v := fresh()
		err := dec.Decode(v)
		if err == io.EOF {
			if i != len(want) {
				fmt.Fprintf(os.Stderr, "got %d values, want %d\n", i, len(want))
				return 1
			}
			return 0
		}
		if err != nil {
			fmt.Fprintf(os.Stderr, "value %d: %v\n", i, err)
			return 1
		}
		if i >= len(want) {
			fmt.Fprintf(os.Stderr, "extra value %d: %+v\n", i, v)
			return 1
		}
		if !reflect.DeepEqual(v, want[i]) {
			fmt.Fprintf(os.Stderr, "value %d:\n got  %#v\n want %#v\n", i, v, want[i])
			return 1
		}
	}
}

func encode(kind string) int {
	_, values := expected(kind)
	w := bufio.NewWriter(os.Stdout)
	enc := gob.NewEncoder(w)
	for _, v := range values {
		if err := enc.Encode(v); err != nil {
			fmt.Fprintln(os.Stderr, err)
			return 1
		}
	}
	if err := w.Flush(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	return 0
}

// capture plays the query-capture agent on one connection.
func capture(path string) int {
	conn, err := net.Dial("unix", path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer conn.Close()
	out := json.NewEncoder(os.Stdout)
	done := make(chan error, 1)
	go func() {
		dec := gob.NewDecoder(conn)
		for {
			var m MetricAgentData
			if err := dec.Decode(&m); err != nil {
				done <- err
				return
			}
			if err := out.Encode(&m); err != nil {
				done <- err
				return
			}
		}
	}()
	enc := gob.NewEncoder(conn)
	lines := bufio.NewScanner(os.Stdin)
	lines.Buffer(make([]byte, 1<<20), 1<<24)
	for lines.Scan() {
		var s QuerySample
		if err := json.Unmarshal(lines.Bytes(), &s); err != nil {
			fmt.Fprintln(os.Stderr, "bad sample line:", err)
			return 1
		}
		if err := enc.Encode(&s); err != nil {
			fmt.Fprintln(os.Stderr, "sending sample:", err)
			return 1
		}
	}
	conn.(*net.UnixConn).CloseWrite()
	if err := <-done; err != io.EOF {
		fmt.Fprintln(os.Stderr, "reading records:", err)
		return 1
	}
	return 0
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: gobpeer check|encode KIND | gobpeer capture SOCKET")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "check":
		os.Exit(check(os.Args[2]))
	case "encode":
		os.Exit(encode(os.Args[2]))
	case "capture":
		os.Exit(capture(os.Args[2]))
	}
	fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
	os.Exit(2)
}
