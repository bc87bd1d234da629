// Runs Go's text/template on cases read as JSON, for comparison with the C++ engine.
//
//	oracle cases < cases.json   -> [{"ok":..,"out":..,"err":..}, ...]
//	oracle bench TEMPLATE DATA N -> nanoseconds per execution
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"strconv"
	"strings"
	"text/template"
	"time"
)

type testCase struct {
	Name     string          `json:"name"`
	Template string          `json:"template"`
	Data     json.RawMessage `json:"data"`
}

type result struct {
	OK  bool   `json:"ok"`
	Out string `json:"out"`
	Err string `json:"err"`
}

// Whole numbers become int, others float64, as the C++ side reads JSON.
func convert(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		if i, err := strconv.ParseInt(string(x), 10, 64); err == nil {
			return int(i)
		}
		f, _ := strconv.ParseFloat(string(x), 64)
		return f
	case []interface{}:
		for i := range x {
			x[i] = convert(x[i])
		}
		return x
	case map[string]interface{}:
		for k := range x {
			x[k] = convert(x[k])
		}
		return x
	}
	return v
}

func decode(raw []byte) (interface{}, error) {
	if len(bytes.TrimSpace(raw)) == 0 {
		return nil, nil
	}
	d := json.NewDecoder(bytes.NewReader(raw))
	d.UseNumber()
	var v interface{}
	if err := d.Decode(&v); err != nil {
		return nil, err
	}
	return convert(v), nil
}

var funcs = template.FuncMap{
	"fail":  func(msg string) (string, error) { return "", errors.New(msg) },
	"upper": func(s string) string {
		return strings.Map(func(r rune) rune {
			if 'a' <= r && r <= 'z' {
				return r - 'a' + 'A'
			}
			return r
		}, s)
	},
	"ident": func(v interface{}) interface{} { return v },
	"pair":  func(a, b interface{}) []interface{} { return []interface{}{a, b} },
	"adder": func() func(int, int) int { return func(a, b int) int { return a + b } },
}

func run(c testCase) (r result) {
	defer func() {
		if p := recover(); p != nil {
			r = result{Err: fmt.Sprint("panic: ", p)}
		}
	}()
	name := c.Name
	if name == "" {
		name = "t"
	}
	t, err := template.New(name).Funcs(funcs).Parse(c.Template)
	if err != nil {
		return result{Err: err.Error()}
	}
	data, err := decode(c.Data)
	if err != nil {
		return result{Err: "bad data: " + err.Error()}
	}
	var b strings.Builder
	if err := t.Execute(&b, data); err != nil {
		return result{Out: b.String(), Err: err.Error()}
	}
	return result{OK: true, Out: b.String()}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: oracle cases|bench ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "cases":
		in, err := io.ReadAll(os.Stdin)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		var cases []testCase
		if err := json.Unmarshal(in, &cases); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		out := make([]result, len(cases))
		for i, c := range cases {
			out[i] = run(c)
		}
		enc := json.NewEncoder(os.Stdout)
		enc.SetEscapeHTML(false)
		if err := enc.Encode(out); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case "bench":
		if len(os.Args) != 5 {
			fmt.Fprintln(os.Stderr, "usage: oracle bench TEMPLATE DATA N")
			os.Exit(2)
		}
		text, err1 := os.ReadFile(os.Args[2])
		raw, err2 := os.ReadFile(os.Args[3])
		n, err3 := strconv.Atoi(os.Args[4])
		if err1 != nil || err2 != nil || err3 != nil || n <= 0 {
			fmt.Fprintln(os.Stderr, "bad arguments")
			os.Exit(2)
		}
		t, err := template.New("bench").Funcs(funcs).Parse(string(text))
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		data, err := decode(raw)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		var b bytes.Buffer
		start := time.Now()
		for i := 0; i < n; i++ {
			b.Reset()
			if err := t.Execute(&b, data); err != nil {
				fmt.Fprintln(os.Stderr, err)
				os.Exit(1)
			}
		}
		fmt.Println(time.Since(start).Nanoseconds() / int64(n))
	default:
		fmt.Fprintln(os.Stderr, "unknown mode")
		os.Exit(2)
	}
}
