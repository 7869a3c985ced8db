// Command ferretdb runs a MongoDB-wire-compatible document store on a
// loopback address, backed either by a PostgreSQL database (a postgres://
// URL) or by SQLite files in a folder. The project's scripts use it as the
// document store of tests and of the local run.
//
// Usage:
//
//	ferretdb [-tls host:port -tls-cert FILE -tls-key FILE [-tls-ca FILE]] <listen host:port> <postgres://... URL | data folder>
//
// With -tls the store also listens for TLS on that address, presenting the
// certificate -tls-cert with its key -tls-key. With -tls-ca, clients must
// show a certificate signed by a CA in that file (and are refused without
// one).
package main

import (
	"context"
	"flag"
	"fmt"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"

	"github.com/FerretDB/FerretDB/ferretdb"
)

const usage = "usage: ferretdb [-tls host:port -tls-cert FILE -tls-key FILE [-tls-ca FILE]] <listen host:port> <postgres://... URL | data folder>"

func main() {
	flags := flag.NewFlagSet("ferretdb", flag.ContinueOnError)
	flags.Usage = func() { fmt.Fprintln(os.Stderr, usage) }
	tlsAddr := flags.String("tls", "", "TLS listen address (host:port)")
	tlsCert := flags.String("tls-cert", "", "the TLS listener's certificate (PEM)")
	tlsKey := flags.String("tls-key", "", "the key of -tls-cert (PEM)")
	tlsCA := flags.String("tls-ca", "", "CA certificates that client certificates must be signed by (PEM); clients without one are refused")
	if err := flags.Parse(os.Args[1:]); err != nil || flags.NArg() != 2 {
		fmt.Fprintln(os.Stderr, usage)
		os.Exit(2)
	}
	if *tlsAddr == "" && (*tlsCert != "" || *tlsKey != "" || *tlsCA != "") {
		fmt.Fprintln(os.Stderr, "-tls-cert, -tls-key and -tls-ca need -tls")
		os.Exit(2)
	}
	if *tlsAddr != "" && (*tlsCert == "" || *tlsKey == "") {
		fmt.Fprintln(os.Stderr, "-tls needs -tls-cert and -tls-key")
		os.Exit(2)
	}
	addr, store := flags.Arg(0), flags.Arg(1)
	cfg := &ferretdb.Config{Listener: ferretdb.ListenerConfig{
		TCP:         addr,
		TLS:         *tlsAddr,
		TLSCertFile: *tlsCert,
		TLSKeyFile:  *tlsKey,
		TLSCAFile:   *tlsCA,
	}}
	if strings.HasPrefix(store, "postgres://") || strings.HasPrefix(store, "postgresql://") {
		cfg.Handler = "postgresql"
		cfg.PostgreSQLURL = store
	} else {
		abs, err := filepath.Abs(store)
		if err == nil {
			err = os.MkdirAll(abs, 0o755)
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "data folder:", err)
			os.Exit(1)
		}
		cfg.Handler = "sqlite"
		cfg.SQLiteURL = "file:" + abs + "/"
	}

	f, err := ferretdb.New(cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "start:", err)
		os.Exit(1)
	}

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	if err := f.Run(ctx); err != nil && ctx.Err() == nil {
		fmt.Fprintln(os.Stderr, "run:", err)
		os.Exit(1)
	}
}
